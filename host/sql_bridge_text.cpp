// The select that answers in JSON text, and its quick form answered on the receiving thread.
#include <chrono>
#include <optional>
#include <string>

#include "host/sql_bridge.h"
#include "host/sql_bridge_detail.h"
#include "host/sql_values.h"

namespace velmor::host {

namespace json = boost::json;
using sql_detail::bind_all;
using sql_detail::busy_timeout_ms;
using sql_detail::controls_transaction;
using sql_detail::look_up;
using sql_detail::run;
using sql_detail::select_rows;
using sql_detail::statement_use;
using sql_detail::text_shape;

namespace {

// One row as the JSON text of its object. The column count is read per row, as in row_json.
void append_row_text(std::string& text, sqlite3_stmt* s) {
  if (text.size() > 1) text.push_back(',');
  const int columns = sqlite3_column_count(s);
  text.push_back('{');
  for (int c = 0; c < columns; ++c) {
    if (c > 0) text.push_back(',');
    const char* name = sqlite3_column_name(s, c);
    append_json_string(text, name != nullptr ? name : "");
    text.push_back(':');
    append_column_json(text, s, c);
  }
  text.push_back('}');
}

// The head of the columns form: {"columns":[names],"rows":[ — rows follow, then "]}".
void append_columns_head(std::string& text, sqlite3_stmt* s) {
  text.append(R"({"columns":[)");
  const int columns = sqlite3_column_count(s);
  for (int c = 0; c < columns; ++c) {
    if (c > 0) text.push_back(',');
    const char* name = sqlite3_column_name(s, c);
    append_json_string(text, name != nullptr ? name : "");
  }
  text.append(R"(],"rows":[)");
}

// One row of the columns form: its values in column order.
void append_row_values(std::string& text, sqlite3_stmt* s, bool first) {
  if (!first) text.push_back(',');
  const int columns = sqlite3_column_count(s);
  text.push_back('[');
  for (int c = 0; c < columns; ++c) {
    if (c > 0) text.push_back(',');
    append_column_json(text, s, c);
  }
  text.push_back(']');
}

// Steps one bound statement to its end, writing its rows in the shape asked for.
std::expected<void, std::string> run_into(sqlite3* handle, sqlite3_stmt* stmt, select_shape shape,
                                          std::string& text) {
  if (shape == select_shape::objects) {
    text.push_back('[');
    auto ran = run(handle, stmt, [&](sqlite3_stmt* s) { append_row_text(text, s); });
    text.push_back(']');
    return ran;
  }
  append_columns_head(text, stmt);
  bool first = true;
  auto ran = run(handle, stmt, [&](sqlite3_stmt* s) {
    append_row_values(text, s, first);
    first = false;
  });
  text.append("]}");
  return ran;
}

// How many calls of a read that ran out of the quick path's time go to the database thread at once.
constexpr int slow_read_skips = 16;

// Stops a statement once its deadline has passed.
int past_deadline(void* deadline) {
  return std::chrono::steady_clock::now() >
                 *static_cast<std::chrono::steady_clock::time_point*>(deadline)
             ? 1
             : 0;
}

// While it lives, the connection neither waits for a lock nor runs past the deadline: either turns
// into a failure of the running call. The usual busy wait and no limit come back afterwards.
class quick_only {
 public:
  quick_only(sqlite3* db, std::chrono::microseconds budget)
      : db_(db), deadline_(std::chrono::steady_clock::now() + budget) {
    sqlite3_busy_timeout(db_, 0);
    sqlite3_progress_handler(db_, 100, past_deadline, &deadline_);
  }
  [[nodiscard]] bool expired() const { return std::chrono::steady_clock::now() > deadline_; }
  ~quick_only() {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    sqlite3_busy_timeout(db_, busy_timeout_ms);
  }
  quick_only(const quick_only&) = delete;
  quick_only& operator=(const quick_only&) = delete;

 private:
  sqlite3* db_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

std::expected<std::string, std::string> sql_bridge::select_text(std::string_view db,
                                                                std::string_view query,
                                                                const json::array& values,
                                                                select_shape shape) {
  const auto conn = find(db);
  if (!conn) return std::unexpected(conn.error());
  std::lock_guard lock((*conn)->mutex);
  std::string text;
  text.reserve(256);
  if (shape == select_shape::columns) {
    // The columns form names one statement's columns; a text of several keeps the rows' form.
    auto found = look_up(**conn, query);
    if (!found) return std::unexpected(found.error());
    if (found->shape == text_shape::one) {
      statement_use use(found->stmt);
      if (auto bound = bind_all((*conn)->db.get(), use.get(), values); !bound)
        return std::unexpected(bound.error());
      if (auto ran = run_into((*conn)->db.get(), use.get(), shape, text); !ran)
        return std::unexpected(ran.error());
      return text;
    }
  }
  text.push_back('[');
  auto ran = select_rows(**conn, query, values, [&](sqlite3_stmt* s) { append_row_text(text, s); });
  if (!ran) return std::unexpected(ran.error());
  text.push_back(']');
  return text;
}

std::optional<std::string> sql_bridge::try_select_text_now(std::string_view db,
                                                           std::string_view query,
                                                           const json::array& values,
                                                           std::chrono::microseconds budget,
                                                           select_shape shape) {
  const auto conn = find(db);
  if (!conn) return std::nullopt;
  connection& c = **conn;
  std::unique_lock lock(c.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  sqlite3* handle = c.db.get();
  // Inside a transaction the page opened, reads stay with the writes on the database thread.
  if (sqlite3_get_autocommit(handle) == 0) return std::nullopt;
  // A read that took too long here lately would most likely do so again: it would hold this
  // thread up for the whole budget and then be run a second time.
  if (!c.slow_reads.empty()) {
    if (auto slow = c.slow_reads.find(std::string(query)); slow != c.slow_reads.end()) {
      if (--slow->second <= 0) c.slow_reads.erase(slow);
      return std::nullopt;
    }
  }
  quick_only limits(handle, budget);
  auto found = look_up(c, query);
  if (!found || found->shape != text_shape::one) return std::nullopt;
  statement_use use(found->stmt);
  if (sqlite3_stmt_readonly(use.get()) == 0 || controls_transaction(use.get())) return std::nullopt;
  if (!bind_all(handle, use.get(), values)) return std::nullopt;
  std::string text;
  text.reserve(256);
  // Any failure, a lock held elsewhere or the deadline included, leaves the call to the slow path,
  // which runs it again from the start and answers SQLite's own text: a read changed nothing.
  if (!run_into(handle, use.get(), shape, text)) {
    if (limits.expired()) {
      // Bounded: texts the page no longer sends do not pile up.
      if (c.slow_reads.size() >= statement_cache::default_capacity) c.slow_reads.clear();
      c.slow_reads.insert_or_assign(std::string(query), slow_read_skips);
    }
    return std::nullopt;
  }
  return text;
}

}  // namespace velmor::host
