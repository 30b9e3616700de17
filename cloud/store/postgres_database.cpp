#include "cloud/store/postgres_database.h"

#include <libpq-fe.h>

#include <deque>
#include <optional>
#include <unordered_map>

#include "cloud/store/engines.h"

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
    return read_back();
  }

  std::expected<void, std::string> defer(std::string_view sql,
                                         std::span<const value> params) override {
    if (auto sent = send(sql, params); !sent) return sent;
    if (unread_.size() >= max_unread) return flush();
    return {};
  }

  std::expected<void, std::string> flush() override {
    if (unread_.empty()) return {};
    auto r = read_back();
    if (!r) return std::unexpected(r.error());
    return {};
  }

  // COMMIT answers "ROLLBACK" when the transaction had already failed: that is no commit.
  std::expected<void, std::string> commit() {
    auto r = exec("COMMIT");
    if (!r) return std::unexpected(r.error());
    if (last_tag_ != "COMMIT") return std::unexpected("the transaction was rolled back");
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
  void clear_state() { state_.clear(); }

 private:
  struct unread {
    std::string forget;  // a Prepare: the name to forget if it failed
  };

  void pipeline() {
    if (PQstatus(handle_.get()) == CONNECTION_OK && PQpipelineStatus(handle_.get()) == PQ_PIPELINE_OFF)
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
      unread_.push_back({name});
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
    unread_.push_back({});
    return {};
  }

  std::unexpected<std::string> lost() {
    state_.clear();
    return std::unexpected(first_line(PQerrorMessage(handle_.get())));
  }

  // Ends the pipeline with a Sync and reads every answer up to it. The rows are the last
  // statement's; the error is the first one met (whatever followed it was skipped).
  std::expected<result, std::string> read_back() {
    PGconn* pg = handle_.get();
    std::optional<std::string> error;
    result out;
    last_tag_.clear();
    if (!PQpipelineSync(pg)) {
      unread_.clear();
      return lost();
    }
    while (!unread_.empty()) {
      const unread command = std::move(unread_.front());
      unread_.pop_front();
      const bool last = unread_.empty();
      // Each statement's answer is one result, then a null.
      while (PGresult* raw = PQgetResult(pg)) {
        const pg_result res(raw);
        const auto status = PQresultStatus(raw);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
          if (last) take(raw, out);
          continue;
        }
        if (status == PGRES_PIPELINE_ABORTED) {
          if (!error) error = "skipped after an earlier failure";
          continue;
        }
        if (!error) {
          const char* state = PQresultErrorField(raw, PG_DIAG_SQLSTATE);
          state_ = state ? state : "";
          error = first_line(PQresultErrorMessage(raw));
        }
        if (!command.forget.empty()) {
          std::erase_if(prepared_, [&](const auto& p) { return p.second == command.forget; });
        }
      }
      if (PQstatus(pg) != CONNECTION_OK) {
        unread_.clear();
        return std::unexpected(error ? *error : first_line(PQerrorMessage(pg)));
      }
    }
    // The Sync's own answer.
    if (const pg_result sync(PQgetResult(pg)); PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
      if (!error) error = first_line(PQerrorMessage(pg));
    }
    if (error) return std::unexpected(*error);
    return out;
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
          row.emplace_back(std::string(PQgetvalue(res, r, c),
                                       static_cast<std::size_t>(PQgetlength(res, r, c))));
        }
      }
    }
    const char* tuples = PQcmdTuples(res);
    out.changed = (tuples && *tuples) ? std::stoll(tuples) : 0;
    const char* tag = PQcmdStatus(res);
    last_tag_ = tag ? tag : "";
  }

  pg_handle handle_;
  std::unordered_map<std::string, std::string> prepared_;
  std::size_t next_name_ = 0;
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
  available_.notify_one();
}

std::expected<void, std::string> postgres_database::transact(const transaction_body& body,
                                                             bool) {
  // Reads, and writes that belong to no business, each run on a connection of their own; the
  // rows they touch are locked by PostgreSQL itself.
  return run_alone(body);
}

std::expected<void, std::string> postgres_database::transact_in(std::string_view lane,
                                                                const transaction_body& body) {
  return writes_.submit(
      lane, body, [this](const std::vector<write_groups::job*>& group) { commit_group(group); });
}

std::expected<void, std::string> postgres_database::run_alone(const transaction_body& body) {
  auto conn = acquire();
  std::expected<void, std::string> outcome;
  // A conflict with another transaction is retried a few times before the failure is reported.
  for (int attempt = 0; attempt < 5; ++attempt) {
    conn->heal();
    conn->clear_state();
    outcome = conn->defer("BEGIN");
    if (outcome) outcome = run_body(body, *conn);
    if (outcome) outcome = conn->flush();
    if (outcome) outcome = conn->commit();
    if (outcome) break;
    conn->abandon();
    if (!worth_retrying(conn->last_state())) break;
  }
  release(std::move(conn));
  return outcome;
}

// Several writes of one business in one transaction, each in its own savepoint, and one COMMIT
// (one flush of the log, one turn at the notification queue) for all of them.
void postgres_database::commit_group(const std::vector<write_groups::job*>& group) {
  if (group.size() == 1) {
    group.front()->outcome = run_alone(*group.front()->body);
    return;
  }
  auto conn = acquire();
  conn->heal();
  conn->clear_state();
  std::vector<write_groups::job*> again;  // met a conflict: retried on their own afterwards
  bool whole = static_cast<bool>(conn->defer("BEGIN"));
  for (auto* job : group) {
    if (!whole) break;
    if (!conn->defer("SAVEPOINT velmor_write")) {
      whole = false;
      break;
    }
    conn->clear_state();
    job->outcome = run_body(*job->body, *conn);
    // The write's own deferred statements answer for it, not for the next one.
    if (auto flushed = conn->flush(); job->outcome && !flushed) job->outcome = flushed;
    if (!job->outcome) {
      if (worth_retrying(conn->last_state())) again.push_back(job);
      if (!conn->roll_back_savepoint()) {
        whole = false;
        break;
      }
    }
    if (!conn->defer("RELEASE SAVEPOINT velmor_write")) whole = false;
  }
  if (whole) whole = static_cast<bool>(conn->commit());
  if (!whole) conn->abandon();
  release(std::move(conn));
  if (!whole) {
    // Nothing of the group is stored: each write runs again in a transaction of its own, so that
    // one write's trouble is never its neighbours'.
    for (auto* job : group) job->outcome = run_alone(*job->body);
    return;
  }
  for (auto* job : again) job->outcome = run_alone(*job->body);
}

std::expected<std::unique_ptr<database>, std::string> open_postgres(const std::string& url,
                                                                     std::size_t pool_size) {
  auto db = postgres_database::open(
      url, pool_size ? pool_size : postgres_database::default_pool_size);
  if (!db) return std::unexpected(db.error());
  return std::unique_ptr<database>(std::move(*db));
}

}  // namespace velmor::cloud::store
