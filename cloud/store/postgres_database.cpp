#include "cloud/store/postgres_database.h"

#include <libpq-fe.h>

#include <array>
#include <deque>
#include <span>
#include <unordered_map>

#include "cloud/store/engines.h"
#include "cloud/util/log.h"

namespace velmor::cloud::store {

void pg_conn_deleter::operator()(PGconn* c) const { PQfinish(c); }
void pg_result_deleter::operator()(PGresult* r) const { PQclear(r); }

namespace {

void ignore_notice(void*, const char*) {}

// Only the first line of libpq's message: the rest may quote the statement.
std::string first_line(const char* message) {
  std::string text = message ? message : "unknown error";
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text;
}

// Two transactions that lock the same rows in another order, or a serialization conflict.
bool worth_retrying(const std::string& state) { return state == "40001" || state == "40P01"; }

// Deferred statements are read back at the latest after this many, so that neither side's
// buffers grow without end.
constexpr std::size_t max_unread = 512;

}  // namespace

std::expected<pg_handle, std::string> pg_connect(const std::string& conninfo) {
  pg_handle conn(PQconnectdb(conninfo.c_str()));
  if (!conn) return std::unexpected("cannot allocate a PostgreSQL connection");
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return std::unexpected("cannot connect to PostgreSQL: " +
                           first_line(PQerrorMessage(conn.get())));
  }
  PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
  return conn;
}

// One pooled connection, always in pipeline mode. Every statement is sent at once; the answers
// are read, in order, when a statement's rows are wanted (exec) or when the caller flushes.
class pg_connection final : public connection {
 public:
  explicit pg_connection(pg_handle h) : handle_(std::move(h)) { pipeline(); }
  using connection::defer;
  using connection::exec;

  std::expected<result, std::string> exec(std::string_view sql,
                                          std::span<const value> params) override {
    if (auto sent = send(sql, params); !sent) return std::unexpected(sent.error());
    std::vector<result> rows(1);
    unread_.back().into = &rows[0];
    if (auto read = read_back(); !read) return std::unexpected(read.error());
    return std::move(rows[0]);
  }

  std::expected<std::vector<result>, std::string> exec_all(
      std::span<const statement> list) override {
    std::vector<result> rows(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (auto sent = send(list[i].sql, list[i].params); !sent)
        return std::unexpected(sent.error());
      unread_.back().into = &rows[i];
    }
    if (auto read = read_back(); !read) return std::unexpected(read.error());
    return rows;
  }

  std::expected<void, std::string> defer(std::string_view sql,
                                         std::span<const value> params) override {
    if (auto sent = send(sql, params); !sent) return sent;
    if (unread_.size() >= max_unread) return flush();
    return {};
  }

  std::expected<void, std::string> flush() override {
    if (unread_.empty()) return {};
    return read_back();
  }

  // COMMIT answers "ROLLBACK" when the transaction had already failed: that is no commit.
  std::expected<void, std::string> commit() {
    auto r = exec("COMMIT");
    if (!r) return std::unexpected(r.error());
    if (last_tag_ != "COMMIT") return std::unexpected("the transaction was rolled back");
    return {};
  }

  // COMMIT, and after it, in the same trip, the statements `then` sends (a transaction of their
  // own), which PostgreSQL skips unless the COMMIT succeeded. The outcome is the COMMIT's; `then`
  // and whatever it sent are reported in `then_failed`.
  template <typename Then>
  std::expected<void, std::string> commit_then(Then&& then, bool& then_failed) {
    std::string tag;
    then_failed = false;
    // A transaction known to have failed answers its COMMIT with a ROLLBACK, which would not
    // stop what follows: nothing follows it then.
    const bool failed = PQtransactionStatus(handle_.get()) == PQTRANS_INERROR;
    if (auto sent = send("COMMIT", {}); !sent) return sent;
    unread_.back().tag = &tag;
    const bool queued = failed || static_cast<bool>(then());
    auto read = flush();
    if (tag != "COMMIT") {
      if (!read) return read;
      return std::unexpected("the transaction was rolled back");
    }
    then_failed = !queued || !read;
    return {};
  }

  // Ends a transaction that failed: what was sent is read back first, so that the ROLLBACK is
  // not skipped behind a failure it has not seen yet.
  void abandon() {
    (void)flush();
    (void)exec("ROLLBACK");
  }

  // Undoes a failed write inside a group; false when the transaction itself is lost.
  bool roll_back_savepoint() {
    (void)flush();
    return static_cast<bool>(exec("ROLLBACK TO SAVEPOINT velmor_write"));
  }

  // Before each use: a broken connection is replaced (its statements go with it), and a
  // transaction left open by a failure is ended.
  void heal() {
    if (PQstatus(handle_.get()) == CONNECTION_OK) {
      (void)flush();
      const auto tx = PQtransactionStatus(handle_.get());
      if (tx == PQTRANS_INTRANS || tx == PQTRANS_INERROR) (void)exec("ROLLBACK");
      if (PQstatus(handle_.get()) == CONNECTION_OK) return;
    }
    unread_.clear();
    PQreset(handle_.get());
    prepared_.clear();
    pipeline();
  }

  const std::string& last_state() const { return state_; }
  void clear_state() {
    state_.clear();
    failed_at_ = no_failure;
  }
  // How many commands have been sent so far, and the place of the first that failed since
  // clear_state() (no_failure when none did, or the failure came from elsewhere, such as a lost
  // connection).
  static constexpr std::uint64_t no_failure = ~std::uint64_t{0};
  std::uint64_t sent() const { return sent_; }
  std::uint64_t failed_at() const { return failed_at_; }

 private:
  struct unread {
    std::string forget;          // a Prepare: the name to forget if it failed
    result* into = nullptr;      // where the rows go, when they are wanted
    std::uint64_t seq = 0;       // its place among every command sent on this connection
    std::string* tag = nullptr;  // where its command tag goes, when it is wanted
  };

  void pipeline() {
    if (PQstatus(handle_.get()) == CONNECTION_OK &&
        PQpipelineStatus(handle_.get()) == PQ_PIPELINE_OFF)
      PQenterPipelineMode(handle_.get());
  }

  std::expected<void, std::string> send(std::string_view sql, std::span<const value> params) {
    PGconn* pg = handle_.get();
    if (PQpipelineStatus(pg) == PQ_PIPELINE_OFF) return lost();
    const std::string key(sql);
    auto it = prepared_.find(key);
    if (it == prepared_.end()) {
      std::string name = "v" + std::to_string(next_name_++);
      if (!PQsendPrepare(pg, name.c_str(), key.c_str(), 0, nullptr)) return lost();
      unread_.push_back({name, nullptr, sent_++});
      it = prepared_.emplace(key, std::move(name)).first;
    }
    std::vector<std::string> texts(params.size());
    std::vector<const char*> ptrs(params.size(), nullptr);
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
        texts[i] = std::to_string(*n);
        ptrs[i] = texts[i].c_str();
      } else if (const auto* s = std::get_if<std::string>(&params[i])) {
        ptrs[i] = s->c_str();
      }
    }
    if (!PQsendQueryPrepared(pg, it->second.c_str(), static_cast<int>(ptrs.size()), ptrs.data(),
                             nullptr, nullptr, 0)) {
      return lost();
    }
    unread_.push_back({{}, nullptr, sent_++});
    return {};
  }

  std::unexpected<std::string> lost() {
    state_.clear();
    return std::unexpected(first_line(PQerrorMessage(handle_.get())));
  }

  // Ends the pipeline with a Sync and reads every answer up to it, each statement's rows where
  // it asked for them; the error is the first one met (whatever followed it was skipped).
  std::expected<void, std::string> read_back() {
    PGconn* pg = handle_.get();
    std::string error;  // the first failure; empty while there is none
    last_tag_.clear();
    if (!PQpipelineSync(pg)) {
      unread_.clear();
      return lost();
    }
    while (!unread_.empty()) {
      const unread command = std::move(unread_.front());
      unread_.pop_front();
      // Each statement's answer is one result, then a null.
      while (PGresult* raw = PQgetResult(pg)) {
        const pg_result res(raw);
        const auto status = PQresultStatus(raw);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
          if (command.into) take(raw, *command.into);
          const char* tag = PQcmdStatus(raw);
          last_tag_ = tag ? tag : "";
          if (command.tag) *command.tag = last_tag_;
          continue;
        }
        // A Prepare that failed, or was skipped behind a failure, left no statement behind.
        if (!command.forget.empty()) {
          std::erase_if(prepared_, [&](const auto& p) { return p.second == command.forget; });
        }
        if (status == PGRES_PIPELINE_ABORTED) {
          if (error.empty()) error = "skipped after an earlier failure";
          continue;
        }
        if (error.empty()) {
          const char* state = PQresultErrorField(raw, PG_DIAG_SQLSTATE);
          state_ = state ? state : "";
          error = first_line(PQresultErrorMessage(raw));
          if (error.empty()) error = "unknown error";
          failed_at_ = command.seq;
        }
      }
      if (PQstatus(pg) != CONNECTION_OK) {
        unread_.clear();
        return std::unexpected(error.empty() ? first_line(PQerrorMessage(pg)) : error);
      }
    }
    // The Sync's own answer.
    if (const pg_result sync(PQgetResult(pg)); PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
      if (error.empty()) error = "the answers to a pipeline were out of step";
    }
    if (!error.empty()) return std::unexpected(error);
    return {};
  }

  void take(PGresult* res, result& out) {
    const int rows = PQntuples(res);
    const int cols = PQnfields(res);
    out.rows.reserve(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
      auto& row = out.rows.emplace_back();
      row.reserve(static_cast<std::size_t>(cols));
      for (int c = 0; c < cols; ++c) {
        if (PQgetisnull(res, r, c)) {
          row.emplace_back(std::nullopt);
        } else {
          row.emplace_back(
              std::string(PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c))));
        }
      }
    }
    const char* tuples = PQcmdTuples(res);
    out.changed = (tuples && *tuples) ? std::stoll(tuples) : 0;
  }

  pg_handle handle_;
  std::unordered_map<std::string, std::string> prepared_;
  std::size_t next_name_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t failed_at_ = no_failure;
  std::deque<unread> unread_;
  std::string state_, last_tag_;
};

std::expected<std::unique_ptr<postgres_database>, std::string> postgres_database::open(
    const std::string& url, std::size_t pool_size) {
  std::unique_ptr<postgres_database> db(new postgres_database(url));
  for (std::size_t i = 0; i < std::max<std::size_t>(pool_size, 2); ++i) {
    auto conn = pg_connect(url);
    if (!conn) return std::unexpected(conn.error());
    db->idle_.push_back(std::make_unique<pg_connection>(std::move(*conn)));
  }
  return db;
}

postgres_database::postgres_database(std::string conninfo) : conninfo_(std::move(conninfo)) {}

postgres_database::~postgres_database() = default;

// Blocks until a connection is idle. The caller owns it meanwhile and must hand it back with
// release(), or the pool shrinks for good.
std::unique_ptr<pg_connection> postgres_database::acquire() {
  std::unique_lock lock(mutex_);
  available_.wait(lock, [this] { return !idle_.empty(); });
  auto conn = std::move(idle_.back());
  idle_.pop_back();
  return conn;
}

void postgres_database::release(std::unique_ptr<pg_connection> conn) {
  {
    const std::lock_guard lock(mutex_);
    idle_.push_back(std::move(conn));
  }
  // Notifies after the lock is gone, so the woken thread need not wait for the mutex again.
  available_.notify_one();
}

std::expected<void, std::string> postgres_database::transact(const transaction_body& body,
                                                             bool write) {
  // Writes that belong to no business each run on a connection of their own; the rows they
  // touch are locked by PostgreSQL itself.
  if (write) return run_alone(body);
  // Under READ COMMITTED every statement reads its own snapshot whether or not a transaction
  // holds them together, so a read needs no BEGIN and COMMIT: each statement commits alone.
  auto conn = acquire();
  conn->heal();
  auto outcome = run_body(body, *conn);
  if (auto flushed = conn->flush(); outcome && !flushed) outcome = flushed;
  release(std::move(conn));
  return outcome;
}

std::expected<void, std::string> postgres_database::transact_in(std::string_view lane,
                                                                const transaction_body& body,
                                                                const transaction_body* announce) {
  return writes_.submit(lane, body, announce, [this](const std::vector<write_groups::job*>& group) {
    write_group(group);
  });
}

std::expected<void, std::string> postgres_database::run_alone(const transaction_body& body) {
  write_groups::job alone{&body, nullptr, {}, false, {}};
  run_alone(alone);
  return std::move(alone.outcome);
}

void postgres_database::run_alone(write_groups::job& job) {
  auto conn = acquire();
  // A conflict with another transaction is retried a few times before the failure is reported.
  for (int attempt = 0; attempt < 5; ++attempt) {
    conn->heal();
    conn->clear_state();
    job.outcome = conn->defer("BEGIN");
    if (job.outcome) job.outcome = run_body(*job.body, *conn);
    // The COMMIT reads back whatever the body deferred, and carries the announcement: one trip.
    if (job.outcome) {
      std::array<write_groups::job*, 1> one{&job};
      job.outcome = commit_announcing(*conn, one);
    }
    if (job.outcome) break;
    conn->abandon();
    if (!worth_retrying(conn->last_state())) break;
  }
  release(std::move(conn));
}

// Commits the open transaction and, in the same trip, the announcements of `stored` (writes of
// that transaction) in a transaction of their own that does not wait for the log to reach the
// disk: a NOTIFY holds a lock over its transaction's commit that every other notifying commit
// waits for, so a durable one would make the lanes take turns at the disk. PostgreSQL skips the
// announcements unless the COMMIT succeeded. Should they fail, they are tried again one by one.
std::expected<void, std::string> postgres_database::commit_announcing(
    pg_connection& conn, std::span<write_groups::job* const> stored) {
  std::vector<write_groups::job*> told;
  for (auto* job : stored) {
    if (job->announce) told.push_back(job);
  }
  if (told.empty()) return conn.commit();
  bool unannounced = false;
  auto committed = conn.commit_then(
      [&]() -> std::expected<void, std::string> {
        auto said = conn.defer("BEGIN");
        if (said) said = conn.defer("SET LOCAL synchronous_commit TO OFF");
        for (auto* job : told) {
          if (!said) break;
          said = run_body(*job->announce, conn);
        }
        if (said) said = conn.defer("COMMIT");
        return said;
      },
      unannounced);
  if (committed && unannounced) announce(conn, told);
  return committed;
}

// The announcements again, each in a transaction of its own, so that one that fails does not
// silence its neighbours; a failure is logged and the write stays stored (clients pull after
// every update and on reconnecting anyway).
void postgres_database::announce(pg_connection& conn, const std::vector<write_groups::job*>& told) {
  for (auto* job : told) {
    conn.heal();
    auto said = conn.defer("BEGIN");
    if (said) said = conn.defer("SET LOCAL synchronous_commit TO OFF");
    if (said) said = run_body(*job->announce, conn);
    if (said) said = conn.commit();
    if (!said) {
      conn.abandon();
      util::log_line("a realtime update was not announced: " + said.error());
    }
  }
}

// Several writes of one business in one transaction, each in its own savepoint, and one COMMIT
// (one flush of the log) for all of them. A write's deferred statements are read back with the
// next write's first statement, not on their own: when a failure turns up, the place of the
// failing command tells whose it was. That write is rolled back to its savepoint (everything
// sent after the failure was skipped), and the writes after it run again.
void postgres_database::write_group(const std::vector<write_groups::job*>& group) {
  if (group.size() == 1) {
    run_alone(*group.front());
    return;
  }
  auto conn = acquire();
  conn->heal();
  conn->clear_state();
  std::vector<write_groups::job*> again;  // met a conflict: retried on their own afterwards
  std::vector<std::uint64_t> starts(group.size());
  bool whole = static_cast<bool>(conn->defer("BEGIN"));
  // The write a failure belongs to: the last one that had begun when the failing command went.
  const auto owner = [&](std::size_t upto) {
    const auto at = conn->failed_at();
    if (at == pg_connection::no_failure) return upto;
    std::size_t j = upto;
    while (j > 0 && starts[j] > at) --j;
    return j;
  };
  // Undoes write `j` after a failure; false when the transaction itself is lost.
  const auto undo = [&](std::size_t j, const std::string& why) {
    auto* job = group[j];
    job->outcome = std::unexpected(why);
    if (worth_retrying(conn->last_state())) again.push_back(job);
    conn->clear_state();
    return conn->roll_back_savepoint() && conn->defer("RELEASE SAVEPOINT velmor_write");
  };
  std::size_t i = 0;
  while (whole && i <= group.size()) {
    if (i == group.size()) {
      // The last write's deferred statements.
      auto flushed = conn->flush();
      if (flushed) break;
      const auto j = owner(i - 1);
      whole = undo(j, flushed.error());
      i = j + 1;
      continue;
    }
    starts[i] = conn->sent();
    if (!conn->defer("SAVEPOINT velmor_write")) {
      whole = false;
      break;
    }
    auto* job = group[i];
    job->outcome = run_body(*job->body, *conn);
    if (job->outcome) {
      whole = static_cast<bool>(conn->defer("RELEASE SAVEPOINT velmor_write"));
      ++i;
      continue;
    }
    (void)conn->flush();
    const auto j = owner(i);
    whole = undo(j, job->outcome.error());
    // The writes after the one that failed were skipped: they run again.
    i = j + 1;
  }
  if (whole) {
    std::vector<write_groups::job*> stored;
    for (auto* job : group) {
      if (job->outcome) stored.push_back(job);
    }
    whole = static_cast<bool>(commit_announcing(*conn, stored));
  }
  if (!whole) conn->abandon();
  release(std::move(conn));
  if (!whole) {
    // Nothing of the group is stored: each write runs again in a transaction of its own, so that
    // one write's trouble is never its neighbours'.
    for (auto* job : group) run_alone(*job);
    return;
  }
  for (auto* job : again) run_alone(*job);
}

std::expected<std::unique_ptr<database>, std::string> open_postgres(const std::string& url,
                                                                    std::size_t pool_size) {
  auto db =
      postgres_database::open(url, pool_size ? pool_size : postgres_database::default_pool_size);
  if (!db) return std::unexpected(db.error());
  return std::unique_ptr<database>(std::move(*db));
}

}  // namespace velmor::cloud::store
