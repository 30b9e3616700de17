#pragma once
// What the SQL bridge's translation units share: the connection and the steps its calls are made
// of. Only the bridge includes it.
#include <sqlite3.h>

#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/array.hpp>

#include "common/sqlite_handle.h"
#include "host/sql_bridge.h"
#include "host/sql_statement_cache.h"

namespace velmor::host {

// One SQLite connection; calls on it take turns, so changes() and last_insert_rowid() belong to
// the statement that just ran. Members are destroyed in reverse order: every statement is
// finalised before the database handle closes.
struct sql_bridge::connection {
  std::mutex mutex;
  sqlite_db db;
  // Single-statement texts of execute, select and batch, compiled once.
  statement_cache statements;
  // What a batch runs around its statements, compiled on the first batch.
  sqlite_stmt begin, commit, rollback, savepoint, release, rollback_to;
  // Reads that ran out of the quick path's time, by text, with how many more calls go straight
  // to the database thread before the quick path is tried again.
  std::unordered_map<std::string, int> slow_reads;
};

namespace sql_detail {

inline constexpr int busy_timeout_ms = 5000;

std::string sqlite_message(sqlite3* db);

// Every statement of a text, prepared before any of them runs, so a fault in a later statement
// leaves the database untouched.
std::expected<std::vector<sqlite_stmt>, std::string> prepare_all(sqlite3* db,
                                                                 std::string_view query,
                                                                 const boost::json::array& values);

// Steps a statement to its end; each row goes to on_row.
template <typename OnRow>
std::expected<void, std::string> run(sqlite3* db, sqlite3_stmt* stmt, OnRow&& on_row) {
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(sqlite_message(db));
    on_row(stmt);
  }
}

// Leaves a statement of the cache ready for its next use (no pending step, no bound text kept)
// whatever happened while it ran.
class statement_use {
 public:
  explicit statement_use(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~statement_use() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  statement_use(const statement_use&) = delete;
  statement_use& operator=(const statement_use&) = delete;
  [[nodiscard]] sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

enum class text_shape { one, none, several };

struct looked_up {
  sqlite3_stmt* stmt = nullptr;  // set when the text holds exactly one statement
  text_shape shape = text_shape::one;
};

// The compiled statement of a single-statement text, from the connection's cache or compiled and
// kept there. Texts with no statement or several are reported by shape and never kept.
std::expected<looked_up, std::string> look_up(sql_bridge::connection& conn, std::string_view sql);

std::expected<void, std::string> bind_all(sqlite3* db, sqlite3_stmt* stmt,
                                          const boost::json::array& values);

// BEGIN, COMMIT, END, ROLLBACK, SAVEPOINT and RELEASE inside a batch would end or split the
// transaction the batch stands for.
bool controls_transaction(sqlite3_stmt* stmt);

// Runs a select on a connection whose mutex the caller holds; each row goes to on_row.
template <typename OnRow>
std::expected<void, std::string> select_rows(sql_bridge::connection& conn, std::string_view query,
                                             const boost::json::array& values, OnRow&& on_row) {
  sqlite3* handle = conn.db.get();
  auto found = look_up(conn, query);
  if (!found) return std::unexpected(found.error());
  if (found->shape == text_shape::one) {
    statement_use use(found->stmt);
    if (auto bound = bind_all(handle, use.get(), values); !bound)
      return std::unexpected(bound.error());
    return run(handle, use.get(), on_row);
  }
  auto statements = prepare_all(handle, query, values);
  if (!statements) return std::unexpected(statements.error());
  for (auto& stmt : *statements) {
    if (auto ran = run(handle, stmt.get(), on_row); !ran) return std::unexpected(ran.error());
  }
  return {};
}

}  // namespace sql_detail
}  // namespace velmor::host
