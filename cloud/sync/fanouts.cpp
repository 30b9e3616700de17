#include "cloud/sync/fanouts.h"

#include <libpq-fe.h>
#include <poll.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <string_view>

#include "cloud/store/postgres_database.h"
#include "cloud/util/crypto.h"
#include "cloud/util/log.h"

namespace velmor::cloud::sync {

namespace json = boost::json;

namespace {
constexpr const char* channel = "velmor_sync_update";
constexpr std::string_view revocations = "velmor_token_revoked";
// Listeners read an event within milliseconds; a few minutes covers a slow one.
constexpr std::int64_t event_lifetime_ms = 5LL * 60 * 1000;
// A notification's payload must stay under 8000 bytes: an event that fits travels in it whole
// (a JSON object), a larger one as the id of its row in realtime_events (digits).
constexpr std::size_t max_inline_payload = 7900;
}  // namespace

postgres_fanout::postgres_fanout(std::string conninfo, deliver_fn deliver, revoked_fn revoked,
                                 rooms_fn rooms)
    : conninfo_(std::move(conninfo)),
      deliver_(std::move(deliver)),
      revoked_(std::move(revoked)),
      rooms_(std::move(rooms)) {}

std::expected<void, std::string> postgres_fanout::announce_revocation(
    store::connection& c, const std::string& family_id) {
  auto n = c.exec("SELECT pg_notify($1, $2)", {std::string(revocations), family_id});
  if (!n) return std::unexpected(n.error());
  return {};
}

// Joining here keeps the thread from outliving the callbacks and flags it uses; destroying a
// joinable std::thread would also terminate the process.
postgres_fanout::~postgres_fanout() { stop(); }

std::expected<void, std::string> postgres_fanout::stage(store::connection& c,
                                                        const std::string& business_id,
                                                        const json::object& event) {
  // Delivered to the listeners when (and only if) the transaction commits. Nothing here is
  // read back: the statements go out with the commit.
  auto text = json::serialize(json::object{{"business_id", business_id}, {"event", event}});
  if (text.size() <= max_inline_payload) {
    return c.defer("SELECT pg_notify($1, $2)", {std::string(channel), std::move(text)});
  }
  // Too large for a notification: the event is kept for a while and its id is notified.
  const auto now = util::now_ms();
  if (auto swept =
          c.defer("DELETE FROM realtime_events WHERE created_at < $1", {now - event_lifetime_ms});
      !swept) {
    return swept;
  }
  return c.defer(
      "WITH kept AS (INSERT INTO realtime_events (created_at, payload) VALUES ($1, $2) "
      "RETURNING id) SELECT pg_notify($3, id::text) FROM kept",
      {now, std::move(text), std::string(channel)});
}

void postgres_fanout::start() {
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
  for (int i = 0; i < 100 && !listening_; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void postgres_fanout::stop() {
  // Must be set before the join, since run() leaves its loops only when it sees the flag.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

// An update without operations: every client pulls after one, from its own cursor. It carries
// the business's current version, as any update does, and no sender, so no device ignores it.
void postgres_fanout::tell_rooms_to_pull(PGconn* pg) {
  if (!rooms_) return;
  for (const auto& business : rooms_()) {
    const char* params[] = {business.c_str()};
    const store::pg_result version(
        PQexecParams(pg, "SELECT version::text FROM businesses WHERE id = $1", 1, nullptr, params,
                     nullptr, nullptr, 0));
    if (PQresultStatus(version.get()) != PGRES_TUPLES_OK || PQntuples(version.get()) != 1) continue;
    deliver_(business, json::object{{"senderDeviceId", ""},
                                    {"currentVersion", PQgetvalue(version.get(), 0, 0)}});
  }
}

// A notified event: the event itself, or the id of its row when it was too large.
void postgres_fanout::deliver_note(PGconn* pg, const std::string& note) {
  std::string stored;
  std::string_view text = note;
  if (!note.starts_with('{')) {
    const char* params[] = {note.c_str()};
    const store::pg_result ev(
        PQexecParams(pg, "SELECT payload FROM realtime_events WHERE id = $1::bigint", 1, nullptr,
                     params, nullptr, nullptr, 0));
    if (PQresultStatus(ev.get()) != PGRES_TUPLES_OK || PQntuples(ev.get()) != 1) return;
    stored = PQgetvalue(ev.get(), 0, 0);
    text = stored;
  }
  json::error_code ec;
  auto v = json::parse(text, ec);
  if (ec || !v.is_object()) return;
  const auto* business = v.get_object().if_contains("business_id");
  const auto* event = v.get_object().if_contains("event");
  if (business && business->is_string() && event && event->is_object()) {
    deliver_(std::string(business->get_string()), event->get_object());
  }
}

void postgres_fanout::run() {
  bool reconnected = false;
  while (!stopping_) {
    auto conn = store::pg_connect(conninfo_);
    if (!conn) {
      util::log_line("realtime listener: " + conn.error() + "; retrying");
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    PGconn* pg = conn->get();
    const std::string listen =
        std::string("LISTEN ") + channel + "; LISTEN " + std::string(revocations);
    const store::pg_result listening(PQexec(pg, listen.c_str()));
    if (PQresultStatus(listening.get()) != PGRES_COMMAND_OK) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    // Named, so that an operator (or a test) can tell the listener from the pool's connections.
    const store::pg_result named(PQexec(pg, "SET application_name = 'velmor-cloud listener'"));
    listening_ = true;
    if (reconnected) util::log_line("realtime listener: LISTEN re-established; rooms told to pull");
    reconnected = false;
    tell_rooms_to_pull(pg);
    while (!stopping_ && PQstatus(pg) == CONNECTION_OK) {
      pollfd pfd{PQsocket(pg), POLLIN, 0};
      if (poll(&pfd, 1, 200) < 0) continue;
      if (!PQconsumeInput(pg)) break;
      while (PGnotify* note = PQnotifies(pg)) {
        std::string id = note->extra ? note->extra : "";
        const bool revocation = note->relname && std::string_view(note->relname) == revocations;
        PQfreemem(note);
        if (revocation) {
          if (revoked_ && !id.empty()) revoked_(id);
          continue;
        }
        deliver_note(pg, id);
      }
    }
    listening_ = false;
    reconnected = true;
    if (!stopping_) {
      util::log_line("realtime listener lost its PostgreSQL connection; reconnecting");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
}

}  // namespace velmor::cloud::sync
