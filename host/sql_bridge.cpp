#include "host/sql_bridge.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <boost/json/object.hpp>

#include "host/sql_values.h"
#include "host/sqlite_handle.h"

namespace velmor::host {

namespace fs = std::filesystem;
namespace json = boost::json;

// One SQLite connection; calls on it take turns, so changes() and last_insert_rowid() belong to
// the statement that just ran.
struct sql_bridge::connection {
  std::mutex mutex;
  sqlite_db db;
};

namespace {

constexpr int busy_timeout_ms = 5000;

std::string sqlite_message(sqlite3* db) { return sqlite3_errmsg(db); }

std::expected<void, std::string> create_empty_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return std::unexpected("unable to create database file " + file.string() + ": " + std::strerror(errno));
  }
  ::close(fd);
  return {};
}

// Every statement of a text, prepared before any of them runs, so a fault in a later statement
// leaves the database untouched.
std::expected<std::vector<sqlite_stmt>, std::string> prepare_all(sqlite3* db, std::string_view query,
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
    return std::unexpected("the statement has " + std::to_string(placeholders) + " placeholder(s) but " +
                           std::to_string(values.size()) + " value(s) were given");
  }
  std::size_t next = 0;
  for (auto& stmt : statements) {
    const int count = sqlite3_bind_parameter_count(stmt.get());
    for (int i = 1; i <= count; ++i) {
      if (bind_json(stmt.get(), i, values[next++]) != SQLITE_OK) return std::unexpected(sqlite_message(db));
    }
  }
  return statements;
}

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

}  // namespace

sql_bridge::sql_bridge(fs::path config_dir) : config_dir_(std::move(config_dir)) {}
sql_bridge::~sql_bridge() = default;

std::expected<fs::path, std::string> sql_bridge::resolve(std::string_view db) const {
  const auto colon = db.find(':');
  if (colon == std::string_view::npos) {
    return std::unexpected("invalid connection text \"" + std::string(db) + "\": expected sqlite:<file>");
  }
  const fs::path part(std::string(db.substr(colon + 1)));
  if (part.empty()) return std::unexpected("invalid connection text \"" + std::string(db) + "\": no file name");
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
    return std::unexpected("unable to create directory " + file->parent_path().string() + ": " + ec.message());
  }
  if (auto created = create_empty_file(*file); !created) return std::unexpected(created.error());

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file->c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                          SQLITE_OPEN_FULLMUTEX, nullptr);
  sqlite_db handle(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(handle ? sqlite_message(handle.get()) : std::string(sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(handle.get(), 1);
  sqlite3_busy_timeout(handle.get(), busy_timeout_ms);
  char* err = nullptr;
  if (sqlite3_exec(handle.get(), "PRAGMA foreign_keys = ON", nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err != nullptr ? err : sqlite_message(handle.get());
    sqlite3_free(err);
    return std::unexpected(message);
  }
  auto conn = std::make_shared<connection>();
  conn->db = std::move(handle);
  std::lock_guard lock(mutex_);
  // A load racing this one may have won; keep its connection so every caller shares one.
  open_.try_emplace(std::string(db), std::move(conn));
  return std::string(db);
}

std::expected<std::shared_ptr<sql_bridge::connection>, std::string> sql_bridge::find(std::string_view db) {
  std::lock_guard lock(mutex_);
  const auto it = open_.find(db);
  if (it == open_.end()) return std::unexpected("database " + std::string(db) + " not loaded");
  return it->second;
}

std::expected<execute_result, std::string> sql_bridge::execute(std::string_view db, std::string_view query,
                                                                const json::array& values) {
  const auto conn = find(db);
  if (!conn) return std::unexpected(conn.error());
  std::lock_guard lock((*conn)->mutex);
  sqlite3* handle = (*conn)->db.get();
  auto statements = prepare_all(handle, query, values);
  if (!statements) return std::unexpected(statements.error());
  execute_result result;
  for (auto& stmt : *statements) {
    if (auto ran = run(handle, stmt.get(), [](sqlite3_stmt*) {}); !ran) return std::unexpected(ran.error());
    result.rows_affected += sqlite3_changes64(handle);
  }
  result.last_insert_id = sqlite3_last_insert_rowid(handle);
  return result;
}

std::expected<json::array, std::string> sql_bridge::select(std::string_view db, std::string_view query,
                                                           const json::array& values) {
  const auto conn = find(db);
  if (!conn) return std::unexpected(conn.error());
  std::lock_guard lock((*conn)->mutex);
  sqlite3* handle = (*conn)->db.get();
  auto statements = prepare_all(handle, query, values);
  if (!statements) return std::unexpected(statements.error());
  json::array rows;
  for (auto& stmt : *statements) {
    const int columns = sqlite3_column_count(stmt.get());
    auto ran = run(handle, stmt.get(), [&](sqlite3_stmt* s) {
      json::object row;
      row.reserve(static_cast<std::size_t>(columns));
      for (int c = 0; c < columns; ++c) row.insert_or_assign(sqlite3_column_name(s, c), column_json(s, c));
      rows.emplace_back(std::move(row));
    });
    if (!ran) return std::unexpected(ran.error());
  }
  return rows;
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
