#pragma once
// The SQL bridge: opens database files named by connection texts ("sqlite:velmor.db") and runs
// single statements on them for the interface. Safe to call from several threads at once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>

namespace velmor::host {

struct execute_result {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
};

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
  // Closes one database, or every one when `db` is absent.
  std::expected<bool, std::string> close(std::optional<std::string_view> db);

  // The file a connection text names.
  std::expected<std::filesystem::path, std::string> resolve(std::string_view db) const;

  struct connection;

 private:
  std::expected<std::shared_ptr<connection>, std::string> find(std::string_view db);

  std::filesystem::path config_dir_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<connection>, std::less<>> open_;
};

}  // namespace velmor::host
