#include "host/sql_bridge.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "host/db_check.h"
#include "host/sql_bridge_detail.h"
#include "host/sql_values.h"

namespace velmor::host {

namespace fs = std::filesystem;
namespace json = boost::json;
using sql_detail::bind_all;
using sql_detail::busy_timeout_ms;
using sql_detail::controls_transaction;
using sql_detail::look_up;
using sql_detail::looked_up;
using sql_detail::prepare_all;
using sql_detail::run;
using sql_detail::select_rows;
using sql_detail::sqlite_message;
using sql_detail::statement_use;
using sql_detail::text_shape;

namespace {

std::expected<void, std::string> create_empty_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return std::unexpected("unable to create database file " + file.string() + ": " +
                           std::strerror(errno));
  }
  ::close(fd);
  return {};
}

// Whether anything but whitespace and comments follows the first statement of a text. A tail that
// does not compile counts as a further statement: it is one, just a broken one.
bool tail_holds_a_statement(sqlite3* db, const char* cursor, const char* end) {
  while (cursor < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, cursor, static_cast<int>(end - cursor), &raw, &tail);
    sqlite_stmt stmt(raw);
    if (rc != SQLITE_OK || stmt != nullptr) return true;
    if (tail == nullptr || tail <= cursor) return false;
    cursor = tail;
  }
  return false;
}

// The quick check of a file being opened: every page read and every b-tree walked. Findings, or a
// check that fails with a damage code, make the opening fail with the damage marker; a check that
// cannot run for another reason (a lock held for longer than the busy wait) fails with SQLite's
// text.
std::expected<void, std::string> startup_check(sqlite3* db) {
  const check_report report = check_connection(db, check_depth::quick, 5);
  if (report.ok()) return {};
  if (report.code != SQLITE_OK && !is_damage_code(report.code))
    return std::unexpected(failure_text(report.code, report.problems.front()));
  return std::unexpected(failure_text(report.code != SQLITE_OK ? report.code : SQLITE_CORRUPT,
                                      "the database file is damaged: " + joined(report)));
}

}  // namespace

namespace sql_detail {

// A failure that means the file is damaged carries its extended result code, so the page can tell
// it from a full disk or a constraint; every other text is SQLite's own, unchanged.
std::string sqlite_message(sqlite3* db) { return failure_text(db); }

// Every statement of a text, prepared before any of them runs, so a fault in a later statement
// leaves the database untouched.
std::expected<std::vector<sqlite_stmt>, std::string> prepare_all(sqlite3* db,
                                                                 std::string_view query,
                                                                 const json::array& values) {
  std::vector<sqlite_stmt> statements;
  const char* cursor = query.data();
  const char* const end = query.data() + query.size();
  std::size_t placeholders = 0;
  while (cursor < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, cursor, static_cast<int>(end - cursor), &raw, &tail) != SQLITE_OK) {
      return std::unexpected(sqlite_message(db));
    }
    cursor = tail;
    if (raw == nullptr) continue;  // whitespace or a comment
    sqlite_stmt stmt(raw);
    placeholders += static_cast<std::size_t>(sqlite3_bind_parameter_count(raw));
    statements.push_back(std::move(stmt));
  }
  if (statements.empty()) return std::unexpected(std::string("the SQL text holds no statement"));
  if (placeholders != values.size()) {
    return std::unexpected("the statement has " + std::to_string(placeholders) +
                           " placeholder(s) but " + std::to_string(values.size()) +
                           " value(s) were given");
  }
  std::size_t next = 0;
  for (auto& stmt : statements) {
    const int count = sqlite3_bind_parameter_count(stmt.get());
    for (int i = 1; i <= count; ++i) {
      if (bind_json(stmt.get(), i, values[next++]) != SQLITE_OK)
        return std::unexpected(sqlite_message(db));
    }
  }
  return statements;
}

// The compiled statement of a single-statement text, from the connection's cache or compiled and
// kept there. Texts with no statement or several are reported by shape and never kept.
std::expected<looked_up, std::string> look_up(sql_bridge::connection& conn, std::string_view sql) {
  if (sqlite3_stmt* hit = conn.statements.find(sql)) return looked_up{hit, text_shape::one};
  sqlite3* db = conn.db.get();
  const char* const end = sql.data() + sql.size();
  const char* cursor = sql.data();
  sqlite_stmt stmt;
  while (cursor < end && stmt == nullptr) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, cursor, static_cast<int>(end - cursor), &raw, &tail) != SQLITE_OK) {
      return std::unexpected(sqlite_message(db));
    }
    stmt.reset(raw);
    if (tail == nullptr || tail <= cursor) break;
    cursor = tail;
  }
  if (stmt == nullptr) return looked_up{nullptr, text_shape::none};
  if (tail_holds_a_statement(db, cursor, end)) return looked_up{nullptr, text_shape::several};
  return looked_up{conn.statements.insert(sql, std::move(stmt)), text_shape::one};
}

std::expected<void, std::string> bind_all(sqlite3* db, sqlite3_stmt* stmt,
                                          const json::array& values) {
  const int count = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(count) != values.size()) {
    return std::unexpected("the statement has " + std::to_string(count) + " placeholder(s) but " +
                           std::to_string(values.size()) + " value(s) were given");
  }
  for (int i = 1; i <= count; ++i) {
    if (bind_json(stmt, i, values[static_cast<std::size_t>(i - 1)]) != SQLITE_OK) {
      return std::unexpected(sqlite_message(db));
    }
  }
  return {};
}

// BEGIN, COMMIT, END, ROLLBACK, SAVEPOINT and RELEASE inside a batch would end or split the
// transaction the batch stands for. SQLite counts them as read-only, so only those are looked at.
bool controls_transaction(sqlite3_stmt* stmt) {
  if (sqlite3_stmt_readonly(stmt) == 0) return false;
  const char* p = sqlite3_sql(stmt);
  if (p == nullptr) return false;
  for (;;) {
    while (std::isspace(static_cast<unsigned char>(*p)) != 0) ++p;
    if (p[0] == '-' && p[1] == '-') {
      while (*p != '\0' && *p != '\n') ++p;
    } else if (p[0] == '/' && p[1] == '*') {
      const char* close = std::strstr(p + 2, "*/");
      p = close != nullptr ? close + 2 : p + std::strlen(p);
    } else {
      break;
    }
  }
  std::string word;
  while (std::isalpha(static_cast<unsigned char>(*p)) != 0) {
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*p))));
    ++p;
  }
  return word == "BEGIN" || word == "COMMIT" || word == "END" || word == "ROLLBACK" ||
         word == "SAVEPOINT" || word == "RELEASE";
}

}  // namespace sql_detail

namespace {

// The column count is read per row: a kept statement compiled again after a schema change (a
// column added under "SELECT *") learns its new columns only in its first step.
json::object row_json(sqlite3_stmt* stmt) {
  const int columns = sqlite3_column_count(stmt);
  json::object row;
  row.reserve(static_cast<std::size_t>(columns));
  for (int c = 0; c < columns; ++c)
    row.insert_or_assign(sqlite3_column_name(stmt, c), column_json(stmt, c));
  return row;
}

// Runs one statement of a batch to its end: {"ok":true,"rowsAffected","lastInsertId","rows"}.
std::expected<json::object, std::string> run_batch_statement(sql_bridge::connection& conn,
                                                             const batch_statement& statement) {
  sqlite3* db = conn.db.get();
  auto found = look_up(conn, statement.query);
  if (!found) return std::unexpected(found.error());
  if (found->shape == text_shape::none)
    return std::unexpected(std::string("the SQL text holds no statement"));
  if (found->shape == text_shape::several) {
    return std::unexpected(
        std::string("a statement of a batch must be one SQL statement; the text holds more"));
  }
  statement_use use(found->stmt);
  if (controls_transaction(use.get())) {
    return std::unexpected(
        std::string("a batch runs in its own transaction; BEGIN, COMMIT, END, ROLLBACK, "
                    "SAVEPOINT and RELEASE are not allowed in it"));
  }
  if (auto bound = bind_all(db, use.get(), *statement.values); !bound)
    return std::unexpected(bound.error());
  json::array rows;
  // changes() keeps the count of the last INSERT, UPDATE or DELETE, so a statement that changed
  // nothing (a SELECT, a CREATE) would report an earlier one's; the total tells them apart.
  const sqlite3_int64 total_before = sqlite3_total_changes64(db);
  auto ran = run(db, use.get(), [&](sqlite3_stmt* s) { rows.emplace_back(row_json(s)); });
  if (!ran) return std::unexpected(ran.error());
  const sqlite3_int64 changed =
      sqlite3_total_changes64(db) == total_before ? 0 : sqlite3_changes64(db);
  json::object result;
  result.reserve(4);
  result.emplace("ok", true);
  result.emplace("rowsAffected", static_cast<std::int64_t>(changed));
  result.emplace("lastInsertId", static_cast<std::int64_t>(sqlite3_last_insert_rowid(db)));
  result.emplace("rows", std::move(rows));
  return result;
}

std::expected<void, std::string> step_once(sqlite3* db, sqlite3_stmt* stmt) {
  const int rc = sqlite3_step(stmt);
  std::expected<void, std::string> result;
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) result = std::unexpected(sqlite_message(db));
  sqlite3_reset(stmt);
  return result;
}

std::expected<void, std::string> prepare_fixed(sqlite3* db, sqlite_stmt& slot, const char* sql) {
  if (slot != nullptr) return {};
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
    return std::unexpected(sqlite_message(db));
  slot.reset(raw);
  return {};
}

// Rolls back the batch's transaction unless it was committed. Some failures (a full disk, an I/O
// error) have already rolled it back; then there is nothing left to undo.
class transaction_guard {
 public:
  explicit transaction_guard(sql_bridge::connection& conn) : conn_(conn) {}
  ~transaction_guard() {
    sqlite3* db = conn_.db.get();
    if (!committed_ && sqlite3_get_autocommit(db) == 0) (void)step_once(db, conn_.rollback.get());
  }
  transaction_guard(const transaction_guard&) = delete;
  transaction_guard& operator=(const transaction_guard&) = delete;
  void committed() { committed_ = true; }

 private:
  sql_bridge::connection& conn_;
  bool committed_ = false;
};

}  // namespace

sql_bridge::sql_bridge(fs::path config_dir) : config_dir_(std::move(config_dir)) {}
sql_bridge::~sql_bridge() = default;

std::expected<fs::path, std::string> sql_bridge::resolve(std::string_view db) const {
  const auto colon = db.find(':');
  if (colon == std::string_view::npos) {
    return std::unexpected("invalid connection text \"" + std::string(db) +
                           "\": expected sqlite:<file>");
  }
  const fs::path part(std::string(db.substr(colon + 1)));
  if (part.empty())
    return std::unexpected("invalid connection text \"" + std::string(db) + "\": no file name");
  if (part.is_absolute()) return part;
  if (config_dir_.empty()) {
    return std::unexpected(std::string("the user configuration directory could not be determined"));
  }
  return config_dir_ / part;
}

std::expected<std::string, std::string> sql_bridge::load(std::string_view db) {
  const auto file = resolve(db);
  if (!file) return std::unexpected(file.error());
  {
    std::lock_guard lock(mutex_);
    if (open_.contains(db)) return std::string(db);
  }
  std::error_code ec;
  fs::create_directories(file->parent_path(), ec);
  if (ec) {
    return std::unexpected("unable to create directory " + file->parent_path().string() + ": " +
                           ec.message());
  }
  if (auto created = create_empty_file(*file); !created) return std::unexpected(created.error());

  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(file->c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  sqlite_db handle(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(handle ? sqlite_message(handle.get()) : std::string(sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(handle.get(), 1);
  sqlite3_busy_timeout(handle.get(), busy_timeout_ms);
  char* err = nullptr;
  if (sqlite3_exec(handle.get(), "PRAGMA foreign_keys = ON", nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err != nullptr ? failure_text(sqlite3_extended_errcode(handle.get()), err)
                                         : sqlite_message(handle.get());
    sqlite3_free(err);
    return std::unexpected(message);
  }
  // A damaged file is reported before any statement of the page runs on it, and not remembered:
  // the page's later calls find no database instead of working on a broken one.
  if (auto damage = startup_check(handle.get()); !damage) return std::unexpected(damage.error());
  auto conn = std::make_shared<connection>();
  conn->db = std::move(handle);
  std::lock_guard lock(mutex_);
  // A load racing this one may have won; keep its connection so every caller shares one.
  open_.try_emplace(std::string(db), std::move(conn));
  return std::string(db);
}

std::expected<std::shared_ptr<sql_bridge::connection>, std::string> sql_bridge::find(
    std::string_view db) {
  std::lock_guard lock(mutex_);
  const auto it = open_.find(db);
  if (it == open_.end()) return std::unexpected("database " + std::string(db) + " not loaded");
  return it->second;
}

std::expected<execute_result, std::string> sql_bridge::execute(std::string_view db,
                                                               std::string_view query,
                                                               const json::array& values) {
  const auto conn = find(db);
  if (!conn) return std::unexpected(conn.error());
  std::lock_guard lock((*conn)->mutex);
  sqlite3* handle = (*conn)->db.get();
  auto found = look_up(**conn, query);
  if (!found) return std::unexpected(found.error());
  if (found->shape == text_shape::one) {
    statement_use use(found->stmt);
    if (auto bound = bind_all(handle, use.get(), values); !bound)
      return std::unexpected(bound.error());
    if (auto ran = run(handle, use.get(), [](sqlite3_stmt*) {}); !ran)
      return std::unexpected(ran.error());
    return execute_result{sqlite3_changes64(handle), sqlite3_last_insert_rowid(handle)};
  }
  auto statements = prepare_all(handle, query, values);
  if (!statements) return std::unexpected(statements.error());
  execute_result result;
  for (auto& stmt : *statements) {
    if (auto ran = run(handle, stmt.get(), [](sqlite3_stmt*) {}); !ran)
      return std::unexpected(ran.error());
    result.rows_affected += sqlite3_changes64(handle);
  }
  result.last_insert_id = sqlite3_last_insert_rowid(handle);
  return result;
}

std::expected<json::array, std::string> sql_bridge::select(std::string_view db,
                                                           std::string_view query,
                                                           const json::array& values) {
  const auto conn = find(db);
  if (!conn) return std::unexpected(conn.error());
  std::lock_guard lock((*conn)->mutex);
  json::array rows;
  auto ran =
      select_rows(**conn, query, values, [&](sqlite3_stmt* s) { rows.emplace_back(row_json(s)); });
  if (!ran) return std::unexpected(ran.error());
  return rows;
}

std::expected<json::array, std::string> sql_bridge::batch(
    std::string_view db, std::span<const batch_statement> statements, batch_mode mode) {
  const auto conn = find(db);
  if (!conn) return std::unexpected(conn.error());
  connection& c = **conn;
  std::lock_guard lock(c.mutex);
  sqlite3* handle = c.db.get();
  const std::pair<sqlite_stmt*, const char*> fixed[] = {
      {&c.begin, "BEGIN IMMEDIATE"},
      {&c.commit, "COMMIT"},
      {&c.rollback, "ROLLBACK"},
      {&c.savepoint, "SAVEPOINT velmor_batch_item"},
      {&c.release, "RELEASE velmor_batch_item"},
      {&c.rollback_to, "ROLLBACK TO velmor_batch_item"},
  };
  for (const auto& [slot, sql] : fixed) {
    if (auto prepared = prepare_fixed(handle, *slot, sql); !prepared)
      return std::unexpected(prepared.error());
  }

  if (auto begun = step_once(handle, c.begin.get()); !begun) return std::unexpected(begun.error());
  transaction_guard guard(c);
  json::array results;
  results.reserve(statements.size());
  for (const batch_statement& statement : statements) {
    if (mode == batch_mode::atomic) {
      auto ran = run_batch_statement(c, statement);
      if (!ran) return std::unexpected(ran.error());
      results.emplace_back(std::move(*ran));
      continue;
    }
    if (auto saved = step_once(handle, c.savepoint.get()); !saved)
      return std::unexpected(saved.error());
    auto ran = run_batch_statement(c, statement);
    if (ran) {
      if (auto released = step_once(handle, c.release.get()); !released)
        return std::unexpected(released.error());
      results.emplace_back(std::move(*ran));
      continue;
    }
    // A failure that took the whole transaction with it leaves no savepoint to return to.
    if (sqlite3_get_autocommit(handle) != 0) return std::unexpected(ran.error());
    if (auto undone = step_once(handle, c.rollback_to.get()); !undone)
      return std::unexpected(undone.error());
    if (auto released = step_once(handle, c.release.get()); !released)
      return std::unexpected(released.error());
    results.emplace_back(json::object{{"ok", false}, {"error", ran.error()}});
  }
  if (auto committed = step_once(handle, c.commit.get()); !committed)
    return std::unexpected(committed.error());
  guard.committed();
  return results;
}

std::expected<fs::path, std::string> sql_bridge::set_aside(std::string_view db) {
  const auto file = resolve(db);
  if (!file) return std::unexpected(file.error());
  {
    std::lock_guard lock(mutex_);
    // A call still running keeps its connection until it ends; the file is only renamed, so it
    // finishes on the file it began on.
    if (const auto it = open_.find(db); it != open_.end()) open_.erase(it);
  }
  return move_damaged_aside(*file);
}

std::expected<bool, std::string> sql_bridge::close(std::optional<std::string_view> db) {
  std::lock_guard lock(mutex_);
  if (!db) {
    open_.clear();
    return true;
  }
  const auto it = open_.find(*db);
  if (it == open_.end()) return std::unexpected("database " + std::string(*db) + " not loaded");
  open_.erase(it);  // a call still running keeps its connection alive until it ends
  return true;
}

}  // namespace velmor::host
