// The native side of the pulled-operations benchmark: runs statements the page sent to the
// bridge straight on SQLite, the way the bridge runs a batch: one BEGIN IMMEDIATE … COMMIT,
// and in "savepoints" mode each statement under its own savepoint. Same SQLite library, same
// value binding (bind_json), one prepared statement per distinct SQL text; the JSON files are
// read before the clock starts, so what is timed is the database work alone.
//
//   velmor_bench_sync_native DB_FILE ROUND.json [ROUND.json ...]
//     ROUND.json: {"mode": "savepoints" | "atomic", "statements": [{"query": "...", "values":
//     [...]}]}
//   prints, per round, its statement count and the microseconds it took, one round a line.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "common/sqlite_handle.h"
#include "host/sql_values.h"

namespace json = boost::json;
using velmor::sqlite_db;
using velmor::sqlite_stmt;

namespace {

struct round_file {
  bool savepoints = true;
  json::value document;  // keeps the statements alive
  std::vector<std::pair<std::string, const json::array*>> statements;
};

bool read_round(const char* path, round_file& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  boost::system::error_code ec;
  out.document = json::parse(text, ec);
  if (ec || !out.document.is_object()) {
    std::fprintf(stderr, "%s: not a JSON object\n", path);
    return false;
  }
  const auto& root = out.document.get_object();
  const auto* mode = root.if_contains("mode");
  out.savepoints = mode == nullptr || (mode->is_string() && mode->get_string() == "savepoints");
  const auto* list = root.if_contains("statements");
  if (list == nullptr || !list->is_array()) {
    std::fprintf(stderr, "%s: no statements\n", path);
    return false;
  }
  static const json::array no_values;
  for (const auto& entry : list->get_array()) {
    const auto* query = entry.is_object() ? entry.get_object().if_contains("query") : nullptr;
    if (query == nullptr || !query->is_string()) {
      std::fprintf(stderr, "%s: a statement without query\n", path);
      return false;
    }
    const auto* values = entry.get_object().if_contains("values");
    out.statements.emplace_back(
        std::string(query->get_string()),
        values != nullptr && values->is_array() ? &values->get_array() : &no_values);
  }
  return true;
}

class runner {
 public:
  explicit runner(sqlite3* db) : db_(db) {}

  sqlite3_stmt* prepared(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return it->second.get();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "prepare failed: %s\n  %s\n", sqlite3_errmsg(db_), sql.c_str());
      return nullptr;
    }
    return cache_.emplace(sql, sqlite_stmt(raw)).first->second.get();
  }

  // Steps to the end; false on an error (the statement is reset either way).
  bool step(sqlite3_stmt* stmt) {
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    return rc == SQLITE_DONE;
  }

  bool run(const std::string& sql, const json::array& values, int& failed) {
    sqlite3_stmt* stmt = prepared(sql);
    if (stmt == nullptr) return false;
    const int count = sqlite3_bind_parameter_count(stmt);
    for (int i = 1; i <= count; ++i) {
      const auto index = static_cast<std::size_t>(i - 1);
      if (index < values.size()) {
        velmor::host::bind_json(stmt, i, values[index]);
      } else {
        sqlite3_bind_null(stmt, i);
      }
    }
    const bool ok = step(stmt);
    sqlite3_clear_bindings(stmt);
    if (!ok) ++failed;
    return ok;
  }

 private:
  sqlite3* db_;
  std::map<std::string, sqlite_stmt, std::less<>> cache_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DB_FILE ROUND.json [ROUND.json ...]\n", argv[0]);
    return 2;
  }
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(argv[1], &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "cannot open %s: %s\n", argv[1],
                 raw != nullptr ? sqlite3_errmsg(raw) : "out of memory");
    sqlite3_close_v2(raw);
    return 1;
  }
  sqlite_db db(raw);
  // The bridge opens its database this way and sets nothing else.
  sqlite3_exec(db.get(), "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  runner r(db.get());
  const json::array none;
  for (int arg = 2; arg < argc; ++arg) {
    round_file round;
    if (!read_round(argv[arg], round)) return 1;
    int failed = 0;
    const auto start = std::chrono::steady_clock::now();
    if (!r.run("BEGIN IMMEDIATE", none, failed)) {
      std::fprintf(stderr, "BEGIN failed: %s\n", sqlite3_errmsg(db.get()));
      return 1;
    }
    for (const auto& [sql, values] : round.statements) {
      if (!round.savepoints) {
        r.run(sql, *values, failed);
        continue;
      }
      r.run("SAVEPOINT velmor_batch_item", none, failed);
      if (!r.run(sql, *values, failed)) r.run("ROLLBACK TO velmor_batch_item", none, failed);
      r.run("RELEASE velmor_batch_item", none, failed);
    }
    if (!r.run("COMMIT", none, failed)) {
      std::fprintf(stderr, "COMMIT failed: %s\n", sqlite3_errmsg(db.get()));
      return 1;
    }
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    std::printf("%zu %lld %d\n", round.statements.size(), static_cast<long long>(us.count()),
                failed);
  }
  return 0;
}
