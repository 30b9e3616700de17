#include "cloud/store/schema.h"

#include <array>
#include <string_view>
#include <vector>

namespace velmor::cloud::store {

namespace {

// Each step is applied once, in order, and recorded in schema_migrations. Times are
// milliseconds since the Unix epoch; versions are 64-bit integers. The same text serves both
// engines except where @SERIAL@ stands for the engine's auto-increment key and
// @PAYLOAD_TABLE_ID@ for payload_table_id().
constexpr std::array<const char*, 4> steps = {
    R"sql(
CREATE TABLE users (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  email TEXT NOT NULL,
  email_key TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  verified INTEGER NOT NULL,
  created_at BIGINT NOT NULL
);
CREATE TABLE businesses (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  currency TEXT NOT NULL,
  type TEXT NOT NULL,
  version BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL
);
CREATE TABLE memberships (
  user_id TEXT NOT NULL,
  business_id TEXT NOT NULL,
  role TEXT NOT NULL,
  permissions TEXT NOT NULL,
  PRIMARY KEY (user_id, business_id)
);
CREATE TABLE verification_codes (
  email_key TEXT PRIMARY KEY,
  code_hash TEXT NOT NULL,
  expires_at BIGINT NOT NULL,
  tries INTEGER NOT NULL
);
CREATE TABLE login_failures (
  email_key TEXT NOT NULL,
  at BIGINT NOT NULL
);
CREATE INDEX login_failures_by_key ON login_failures (email_key, at);
CREATE TABLE refresh_tokens (
  token_hash TEXT PRIMARY KEY,
  family_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  business_id TEXT NOT NULL,
  last_used_at BIGINT NOT NULL,
  replaced_at BIGINT,
  revoked INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX refresh_tokens_by_family ON refresh_tokens (family_id);
CREATE TABLE access_tokens (
  token_hash TEXT PRIMARY KEY,
  family_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  business_id TEXT NOT NULL,
  expires_at BIGINT NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX access_tokens_by_family ON access_tokens (family_id);
CREATE INDEX access_tokens_by_expiry ON access_tokens (expires_at);
CREATE TABLE sync_rows (
  business_id TEXT NOT NULL,
  entity TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  payload TEXT NOT NULL,
  deleted INTEGER NOT NULL,
  version BIGINT NOT NULL,
  device_id TEXT NOT NULL,
  op_id TEXT NOT NULL,
  client_ts TEXT,
  PRIMARY KEY (business_id, entity, entity_id)
);
CREATE INDEX sync_rows_by_version ON sync_rows (business_id, version);
CREATE TABLE sync_changes (
  business_id TEXT NOT NULL,
  version BIGINT NOT NULL,
  device_id TEXT NOT NULL,
  PRIMARY KEY (business_id, version)
);
CREATE TABLE sync_seen_ops (
  business_id TEXT NOT NULL,
  op_id TEXT NOT NULL,
  PRIMARY KEY (business_id, op_id)
);
CREATE TABLE sync_devices (
  business_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  known_version BIGINT NOT NULL,
  PRIMARY KEY (business_id, device_id)
);
CREATE TABLE realtime_events (
  id @SERIAL@,
  created_at BIGINT NOT NULL,
  payload TEXT NOT NULL
);
CREATE INDEX realtime_events_by_time ON realtime_events (created_at);
)sql",
    // Live sessions and reservations by the table their payload names, so that the delete of a
    // table can ask cheaply whether any is left. An index on the payload rather than a column:
    // a wider row changes PostgreSQL's guesses for a young table enough to look rows up
    // through sync_rows_by_version instead of the primary key.
    R"sql(
CREATE INDEX sync_rows_live_by_table ON sync_rows (business_id, @PAYLOAD_TABLE_ID@)
  WHERE deleted = 0 AND entity IN ('billiard_sessions', 'billiard_reservations');
)sql",
    // Staff: invitations waiting for their code, the invitations a business sent lately (their
    // rate limit), when a member joined (0: at registration), and the lookups that list a
    // business's members and revoke one member's tokens.
    R"sql(
CREATE TABLE invitations (
  id TEXT PRIMARY KEY,
  business_id TEXT NOT NULL,
  email TEXT NOT NULL,
  email_key TEXT NOT NULL,
  name TEXT NOT NULL,
  role TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  expires_at BIGINT NOT NULL,
  tries INTEGER NOT NULL,
  invited_by TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  UNIQUE (business_id, email_key)
);
CREATE INDEX invitations_by_email ON invitations (email_key);
CREATE TABLE invitation_sends (
  business_id TEXT NOT NULL,
  at BIGINT NOT NULL
);
CREATE INDEX invitation_sends_by_business ON invitation_sends (business_id, at);
CREATE INDEX memberships_by_business ON memberships (business_id);
ALTER TABLE memberships ADD COLUMN joined_at BIGINT NOT NULL DEFAULT 0;
CREATE INDEX access_tokens_by_member ON access_tokens (user_id, business_id);
CREATE INDEX refresh_tokens_by_member ON refresh_tokens (user_id, business_id);
)sql",
    // Staff: a member's PIN for the hall terminals, the salted digest a terminal made ('' none).
    R"sql(
ALTER TABLE memberships ADD COLUMN pin_digest TEXT NOT NULL DEFAULT '';
)sql",
};

// A marker in the step text and what each engine gets in its place.
struct placeholder {
  std::string_view name, sqlite, postgres;
};

// The index expression is taken from payload_table_id() itself, so the index and the statements
// that want it cannot drift apart in spelling.
constexpr std::array<placeholder, 2> placeholders = {{
    {"@SERIAL@", "INTEGER PRIMARY KEY AUTOINCREMENT", "BIGSERIAL PRIMARY KEY"},
    {"@PAYLOAD_TABLE_ID@", payload_table_id(dialect::sqlite), payload_table_id(dialect::postgres)},
}};

std::string for_engine(std::string text, bool pg) {
  for (const auto& p : placeholders) {
    const auto with = pg ? p.postgres : p.sqlite;
    for (auto pos = text.find(p.name); pos != std::string::npos;
         pos = text.find(p.name, pos + with.size())) {
      text.replace(pos, p.name.size(), with);
    }
  }
  return text;
}

// Cuts at every semicolon without regard to quotes or comments, so the steps must not hold one
// inside a literal or an SQL comment. "A;B;" followed by a newline gives "A" and "B"; the blank
// rest is dropped. The cut is needed because PostgreSQL refuses several commands in one prepared
// statement and SQLite compiles only the first.
std::vector<std::string> split_statements(std::string text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string stmt = text.substr(start, end - start);
    if (stmt.find_first_not_of(" \n\t") != std::string::npos) out.push_back(std::move(stmt));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::expected<void, std::string> migrate(database& db) {
  const bool pg = db.kind() == dialect::postgres;
  return db.transact(
      [&](connection& c) -> std::expected<void, std::string> {
        // Processes starting together on one PostgreSQL take turns here.
        if (pg) {
          if (auto locked = c.exec("SELECT pg_advisory_xact_lock(7307001)"); !locked) {
            return std::unexpected(locked.error());
          }
        }
        if (auto made =
                c.exec("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER NOT NULL)");
            !made) {
          return std::unexpected(made.error());
        }
        auto current = c.exec("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
        if (!current) return std::unexpected(current.error());
        const auto have = current->integer(0, 0);
        for (auto i = static_cast<std::size_t>(have); i < steps.size(); ++i) {
          for (const auto& stmt : split_statements(for_engine(steps[i], pg))) {
            if (auto done = c.exec(stmt); !done) {
              return std::unexpected("schema step " + std::to_string(i + 1) + ": " + done.error());
            }
          }
          if (auto noted = c.exec("INSERT INTO schema_migrations (version) VALUES ($1)",
                                  {static_cast<std::int64_t>(i + 1)});
              !noted) {
            return std::unexpected(noted.error());
          }
        }
        if (have > static_cast<std::int64_t>(steps.size())) {
          return std::unexpected("the database was made by a newer velmor-cloud");
        }
        return {};
      },
      true);
}

}  // namespace velmor::cloud::store
