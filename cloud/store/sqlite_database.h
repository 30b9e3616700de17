#pragma once
// The default store: one SQLite file in WAL mode with synchronous=FULL, so that a commit that
// has returned survives a power cut. One connection, used by one transaction at a time.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "cloud/store/database.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velmor::cloud::store {

class sqlite_database final : public database, private connection {
 public:
  static std::expected<std::unique_ptr<sqlite_database>, std::string> open(const std::string& path);
  ~sqlite_database() override;
  sqlite_database(const sqlite_database&) = delete;
  sqlite_database& operator=(const sqlite_database&) = delete;

  dialect kind() const override { return dialect::sqlite; }
  std::expected<void, std::string> transact(const transaction_body& body, bool write) override;

 private:
  explicit sqlite_database(sqlite3* handle) : handle_(handle) {}
  using connection::exec;
  std::expected<result, std::string> exec(std::string_view sql,
                                          std::span<const value> params) override;
  std::expected<sqlite3_stmt*, std::string> prepare(std::string_view sql);
  std::string error_text() const;

  struct stmt_closer {
    void operator()(sqlite3_stmt* s) const;
  };
  sqlite3* handle_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<sqlite3_stmt, stmt_closer>> statements_;
};

}  // namespace velmor::cloud::store
