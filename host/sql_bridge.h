#pragma once
// The SQL bridge: opens database files named by connection texts ("sqlite:velmor.db") and runs
// statements on them for the interface, one at a time or as a batch in one transaction. Safe to
// call from several threads at once.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>

namespace velmor::host {

struct execute_result {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
};

// One statement of a batch; both views point into the caller's arguments, which outlive the call.
struct batch_statement {
  std::string_view query;
  const boost::json::array* values = nullptr;
};

enum class batch_mode {
  atomic,      // the first failure rolls everything back and fails the batch
  savepoints,  // each statement under its own savepoint; a failure undoes and reports that one only
};

// How a select's rows are written: one object per row, or the column names once and one array of
// values per row.
enum class select_shape { objects, columns };

class sql_bridge {
 public:
  // config_dir: the application's per-user configuration directory; relative file names of
  // connection texts are resolved against it. Empty means it could not be determined.
  explicit sql_bridge(std::filesystem::path config_dir);
  ~sql_bridge();
  sql_bridge(const sql_bridge&) = delete;
  sql_bridge& operator=(const sql_bridge&) = delete;

  // Opens (creating directories and the file as needed) and remembers the database under `db`.
  std::expected<std::string, std::string> load(std::string_view db);
  std::expected<execute_result, std::string> execute(std::string_view db, std::string_view query,
                                                     const boost::json::array& values);
  std::expected<boost::json::array, std::string> select(std::string_view db, std::string_view query,
                                                        const boost::json::array& values);
  // The same rows written straight into their JSON text, the form the page receives: an array of
  // row objects, or with select_shape::columns and a text of one statement
  // {"columns":[names],"rows":[[values]…]}, every name written once instead of in every row.
  std::expected<std::string, std::string> select_text(std::string_view db, std::string_view query,
                                                      const boost::json::array& values,
                                                      select_shape shape = select_shape::objects);
  // select_text, run on the calling thread only if it can be done at once: the connection is free
  // and outside a transaction, the text is one read-only statement, no lock has to be waited for,
  // it succeeds and it ends within `budget`. Otherwise nothing, and nothing changed: the caller
  // hands the call to the database thread. A statement that ran out of time is not tried here
  // again for its next few calls, which go to the database thread at once.
  std::optional<std::string> try_select_text_now(std::string_view db, std::string_view query,
                                                 const boost::json::array& values,
                                                 std::chrono::microseconds budget,
                                                 select_shape shape = select_shape::objects);
  // Runs the statements in order in one transaction (BEGIN IMMEDIATE … COMMIT), nothing else on the
  // connection running in between. Each query must hold exactly one statement. The result holds one
  // entry per statement: {"ok":true,"rowsAffected","lastInsertId","rows"} or, in savepoints mode,
  // {"ok":false,"error"} for a statement that failed. In atomic mode a failure is SQLite's text of
  // the failing statement.
  std::expected<boost::json::array, std::string> batch(std::string_view db,
                                                       std::span<const batch_statement> statements,
                                                       batch_mode mode);
  // Forgets the database named by `db` (open or not) and moves its file aside, renamed beside
  // itself with the time (move_damaged_aside); the next load starts a new file. Returns the new
  // place of the old one.
  std::expected<std::filesystem::path, std::string> set_aside(std::string_view db);
  // Closes one database, or every one when `db` is absent.
  std::expected<bool, std::string> close(std::optional<std::string_view> db);

  // The file a connection text names.
  [[nodiscard]] std::expected<std::filesystem::path, std::string> resolve(
      std::string_view db) const;

  struct connection;

 private:
  std::expected<std::shared_ptr<connection>, std::string> find(std::string_view db);

  std::filesystem::path config_dir_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<connection>, std::less<>> open_;
};

}  // namespace velmor::host
