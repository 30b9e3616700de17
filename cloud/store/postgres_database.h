#pragma once
// The store for several processes: a pool of libpq connections in pipeline mode. Statements are
// prepared once per connection; every value is a bound parameter. Statements whose rows nobody
// reads (connection::defer) go out without waiting for their answers, which are read at the
// next statement whose rows are wanted, so that a push costs a few round trips, not one per
// statement.
//
// Writes of one business queue in a lane of their own and share their commits (each in its own
// savepoint); lanes of different businesses are committed side by side on connections of their
// own, up to the size of the pool. The business row's lock orders one business's pushes across
// processes as well. A conflict (serialization failure, deadlock) is retried.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "cloud/store/database.h"
#include "cloud/store/write_groups.h"

struct pg_conn;    // libpq's PGconn
struct pg_result;  // libpq's PGresult

namespace velmor::cloud::store {

class pg_connection;

class postgres_database final : public database {
 public:
  static constexpr std::size_t default_pool_size = 32;
  static std::expected<std::unique_ptr<postgres_database>, std::string> open(
      const std::string& url, std::size_t pool_size = default_pool_size);
  postgres_database(const postgres_database&) = delete;
  postgres_database& operator=(const postgres_database&) = delete;
  ~postgres_database() override;
  [[nodiscard]] dialect kind() const override { return dialect::postgres; }
  std::expected<void, std::string> transact(const transaction_body& body, bool write) override;
  std::expected<void, std::string> transact_in(std::string_view lane, const transaction_body& body,
                                               const transaction_body* announce) override;
  [[nodiscard]] const std::string& conninfo() const { return conninfo_; }
  // Writes waiting for their lane's group in progress, and the largest group so far.
  std::size_t queued_writes() { return writes_.queued(); }
  std::size_t largest_group() { return writes_.largest(); }

 private:
  explicit postgres_database(std::string conninfo);
  std::unique_ptr<pg_connection> acquire();
  void release(std::unique_ptr<pg_connection> conn);
  std::expected<void, std::string> run_alone(const transaction_body& body);
  // One write in a transaction of its own, its announcement in the COMMIT's trip.
  void run_alone(write_groups::job& job);
  void write_group(const std::vector<write_groups::job*>& group);
  std::expected<void, std::string> commit_announcing(pg_connection& conn,
                                                     std::span<write_groups::job* const> stored);
  void announce(pg_connection& conn, const std::vector<write_groups::job*>& told);

  std::string conninfo_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<pg_connection>> idle_;
  write_groups writes_;
};

// Opens one libpq connection (no notices on stderr); the listener uses it too.
struct pg_conn_deleter {
  void operator()(::pg_conn* c) const;
};
using pg_handle = std::unique_ptr<::pg_conn, pg_conn_deleter>;
// Owns one PGresult (PQclear).
struct pg_result_deleter {
  void operator()(::pg_result* r) const;
};
using pg_result = std::unique_ptr<::pg_result, pg_result_deleter>;
std::expected<pg_handle, std::string> pg_connect(const std::string& conninfo);

}  // namespace velmor::cloud::store
