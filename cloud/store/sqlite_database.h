#pragma once
// The default store: one SQLite file in WAL mode with synchronous=FULL, so that a commit that
// has returned survives a power cut.
//
// Writes go through one connection and share their commits: a write that arrives while another
// group is committing waits, and the next group takes every write queued by then into one
// transaction, each in its own savepoint (its statements stay or go together, a failing one
// takes nobody else with it), and one COMMIT, one sync of the log, for all of them. transact()
// returns only after that COMMIT. Reads run on connections of their own, beside the writer.
//
// The log is copied into the database file (checkpointed) on a thread of its own, not by the
// commit that happens to fill it: that commit would wait for the copy and its syncs, and every
// write queued behind it with it.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cloud/store/database.h"
#include "cloud/store/write_groups.h"
#include "common/sqlite_handle.h"

namespace velmor::cloud::store {

// One SQLite connection with its prepared statements, used by one thread at a time.
class sqlite_connection final : public connection {
 public:
  explicit sqlite_connection(sqlite_db handle) : handle_(std::move(handle)) {}
  ~sqlite_connection() override = default;
  sqlite_connection(const sqlite_connection&) = delete;
  sqlite_connection& operator=(const sqlite_connection&) = delete;

  using connection::exec;
  std::expected<result, std::string> exec(std::string_view sql,
                                          std::span<const value> params) override;
  // False once an error has ended the open transaction on its own (SQLite does that for a
  // full disk or an I/O error): what ran in it is gone.
  bool in_transaction() const;
  [[nodiscard]] sqlite3* raw() const { return handle_.get(); }

 private:
  std::expected<sqlite3_stmt*, std::string> prepare(std::string_view sql);
  std::string error_text() const;

  // Declared after the connection, so the statements are finalised before it closes.
  sqlite_db handle_;
  std::unordered_map<std::string, sqlite_stmt> statements_;
};

class sqlite_database final : public database {
 public:
  static std::expected<std::unique_ptr<sqlite_database>, std::string> open(const std::string& path);
  ~sqlite_database() override;
  sqlite_database(const sqlite_database&) = delete;
  sqlite_database& operator=(const sqlite_database&) = delete;

  [[nodiscard]] dialect kind() const override { return dialect::sqlite; }
  std::expected<void, std::string> transact(const transaction_body& body, bool write) override;

  // Writes waiting for the group being committed to finish (for tests and diagnostics).
  std::size_t queued_writes() { return writes_.queued(); }
  // How many groups have been committed, and the largest so far.
  std::size_t groups_committed() { return writes_.groups(); }
  std::size_t largest_group() { return writes_.largest(); }

 private:
  sqlite_database(std::string path, std::unique_ptr<sqlite_connection> writer)
      : path_(std::move(path)), writer_(std::move(writer)) {}
  // Called by SQLite after each commit with the log's size in pages.
  static int on_commit(void* self, sqlite3* db, const char* name, int pages);
  void checkpoint_loop(std::unique_ptr<sqlite_connection> conn);
  std::expected<void, std::string> write(const transaction_body& body);
  std::expected<void, std::string> read(const transaction_body& body);
  // Runs a group on the writer and fills in every job's outcome.
  void commit_group(const std::vector<write_groups::job*>& group);
  std::expected<void, std::string> run_alone(const transaction_body& body);
  std::expected<std::unique_ptr<sqlite_connection>, std::string> take_reader();
  void give_back_reader(std::unique_ptr<sqlite_connection> reader);

  std::string path_;
  std::unique_ptr<sqlite_connection> writer_;

  write_groups writes_;

  std::mutex readers_mutex_;
  std::vector<std::unique_ptr<sqlite_connection>> idle_readers_;

  std::mutex checkpoint_mutex_;
  std::condition_variable checkpoint_wanted_;
  bool checkpoint_due_ = false, closing_ = false;
  std::thread checkpointer_;
};

}  // namespace velmor::cloud::store
