#include "cloud/store/sqlite_database.h"

#include <sqlite3.h>

#include <filesystem>

#include "cloud/store/engines.h"

namespace velmor::cloud::store {

namespace {

// The statements are written for PostgreSQL ($1); SQLite reads the same numbers as ?1.
std::string to_sqlite_placeholders(std::string_view sql) {
  std::string out(sql);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '$' && out[i + 1] >= '0' && out[i + 1] <= '9') out[i] = '?';
  }
  return out;
}

}  // namespace

void sqlite_database::stmt_closer::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

std::expected<std::unique_ptr<sqlite_database>, std::string> sqlite_database::open(
    const std::string& path) {
  std::error_code ec;
  const auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    std::string why = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close(raw);
    return std::unexpected("cannot open the SQLite database: " + why);
  }
  std::unique_ptr<sqlite_database> db(new sqlite_database(raw));
  sqlite3_busy_timeout(raw, 10000);
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"}) {
    char* err = nullptr;
    if (sqlite3_exec(raw, pragma, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string why = err ? err : "unknown error";
      sqlite3_free(err);
      return std::unexpected("cannot set up the SQLite database: " + why);
    }
  }
  return db;
}

sqlite_database::~sqlite_database() {
  statements_.clear();
  sqlite3_close(handle_);
}

std::string sqlite_database::error_text() const { return sqlite3_errmsg(handle_); }

std::expected<sqlite3_stmt*, std::string> sqlite_database::prepare(std::string_view sql) {
  const std::string key(sql);
  if (auto it = statements_.find(key); it != statements_.end()) return it->second.get();
  const std::string text = to_sqlite_placeholders(sql);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle_, text.c_str(), static_cast<int>(text.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(error_text());
  }
  statements_.emplace(key, std::unique_ptr<sqlite3_stmt, stmt_closer>(stmt));
  return stmt;
}

std::expected<result, std::string> sqlite_database::exec(std::string_view sql,
                                                         std::span<const value> params) {
  auto prepared = prepare(sql);
  if (!prepared) return std::unexpected(prepared.error());
  sqlite3_stmt* stmt = *prepared;
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
      rc = sqlite3_bind_int64(stmt, index, *n);
    } else if (const auto* s = std::get_if<std::string>(&params[i])) {
      rc = sqlite3_bind_text(stmt, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_null(stmt, index);
    }
    if (rc != SQLITE_OK) return std::unexpected(error_text());
  }
  result out;
  const int columns = sqlite3_column_count(stmt);
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      std::string why = error_text();
      sqlite3_reset(stmt);
      return std::unexpected(why);
    }
    auto& row = out.rows.emplace_back();
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
        row.emplace_back(std::nullopt);
      } else {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        row.emplace_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
      }
    }
  }
  out.changed = sqlite3_changes(handle_);
  sqlite3_reset(stmt);
  return out;
}

std::expected<void, std::string> sqlite_database::transact(const transaction_body& body,
                                                           bool write) {
  const std::lock_guard lock(mutex_);
  if (auto begun = exec(write ? "BEGIN IMMEDIATE" : "BEGIN"); !begun) return std::unexpected(begun.error());
  std::expected<void, std::string> outcome;
  try {
    outcome = body(*this);
  } catch (const std::exception& e) {
    outcome = std::unexpected(std::string("unexpected failure: ") + e.what());
  }
  if (outcome) {
    if (auto committed = exec("COMMIT"); committed) return {};
    else outcome = std::unexpected(committed.error());
  }
  (void)exec("ROLLBACK");
  return outcome;
}

std::expected<std::unique_ptr<database>, std::string> open_sqlite(const std::string& path) {
  auto db = sqlite_database::open(path);
  if (!db) return std::unexpected(db.error());
  return std::unique_ptr<database>(std::move(*db));
}

}  // namespace velmor::cloud::store
