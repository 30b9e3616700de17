#include "cloud/store/postgres_database.h"

#include <libpq-fe.h>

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

class pg_connection final : public connection {
 public:
  explicit pg_connection(pg_handle h) : handle_(std::move(h)) {}
  using connection::exec;

  std::expected<result, std::string> exec(std::string_view sql,
                                          std::span<const value> params) override {
    const std::string key(sql);
    auto it = prepared_.find(key);
    if (it == prepared_.end()) {
      std::string name = "v" + std::to_string(prepared_.size());
      pg_result prep(PQprepare(handle_.get(), name.c_str(), key.c_str(), 0, nullptr));
      if (PQresultStatus(prep.get()) != PGRES_COMMAND_OK) return failure(prep.get());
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
    pg_result res(PQexecPrepared(handle_.get(), it->second.c_str(), static_cast<int>(ptrs.size()),
                                 ptrs.data(), nullptr, nullptr, 0));
    const auto status = PQresultStatus(res.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return failure(res.get());
    result out;
    const int rows = PQntuples(res.get());
    const int cols = PQnfields(res.get());
    out.rows.reserve(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
      auto& row = out.rows.emplace_back();
      row.reserve(static_cast<std::size_t>(cols));
      for (int c = 0; c < cols; ++c) {
        if (PQgetisnull(res.get(), r, c)) {
          row.emplace_back(std::nullopt);
        } else {
          row.emplace_back(std::string(PQgetvalue(res.get(), r, c),
                                       static_cast<std::size_t>(PQgetlength(res.get(), r, c))));
        }
      }
    }
    const char* tuples = PQcmdTuples(res.get());
    out.changed = (tuples && *tuples) ? std::stoll(tuples) : 0;
    return out;
  }

  // Simple statements without parameters (BEGIN, COMMIT) need no preparing.
  std::expected<void, std::string> command(const char* sql) {
    pg_result res(PQexec(handle_.get(), sql));
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
      auto f = failure(res.get());
      return std::unexpected(f.error());
    }
    return {};
  }

  // A broken connection is replaced before it is used again; its statements go with it.
  void heal() {
    if (PQstatus(handle_.get()) == CONNECTION_OK) return;
    PQreset(handle_.get());
    prepared_.clear();
  }

  const std::string& last_state() const { return state_; }
  void clear_state() { state_.clear(); }

 private:
  std::unexpected<std::string> failure(PGresult* res) {
    const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    state_ = state ? state : "";
    return std::unexpected(
        first_line(res ? PQresultErrorMessage(res) : PQerrorMessage(handle_.get())));
  }

  pg_handle handle_;
  std::unordered_map<std::string, std::string> prepared_;
  std::string state_;
};

std::expected<std::unique_ptr<postgres_database>, std::string> postgres_database::open(
    const std::string& url, std::size_t pool_size) {
  std::unique_ptr<postgres_database> db(new postgres_database(url));
  for (std::size_t i = 0; i < pool_size; ++i) {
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

namespace {

// Two transactions that lock the same rows in another order, or a serialization conflict.
bool worth_retrying(const std::string& state) { return state == "40001" || state == "40P01"; }

}  // namespace

std::expected<void, std::string> postgres_database::transact(const transaction_body& body,
                                                             bool write) {
  // Reads run beside the writes, each on a connection of its own.
  if (!write) return run_alone(body);
  return writes_.submit(
      body, [this](const std::vector<write_groups::job*>& group) { commit_group(group); });
}

std::expected<void, std::string> postgres_database::run_alone(const transaction_body& body) {
  auto conn = acquire();
  std::expected<void, std::string> outcome;
  // A conflict with another transaction is retried a few times before the failure is reported.
  for (int attempt = 0; attempt < 4; ++attempt) {
    conn->heal();
    conn->clear_state();
    outcome = conn->command("BEGIN");
    if (outcome) {
      outcome = run_body(body, *conn);
      if (outcome) {
        outcome = conn->command("COMMIT");
        if (outcome) break;
      } else {
        (void)conn->command("ROLLBACK");
      }
    }
    if (!worth_retrying(conn->last_state())) break;
  }
  release(std::move(conn));
  return outcome;
}

// Several writes in one transaction, each in its own savepoint, and one COMMIT (one flush of the
// log, one turn at the notification queue) for all of them.
void postgres_database::commit_group(const std::vector<write_groups::job*>& group) {
  if (group.size() == 1) {
    group.front()->outcome = run_alone(*group.front()->body);
    return;
  }
  auto conn = acquire();
  conn->heal();
  conn->clear_state();
  std::vector<write_groups::job*> again;  // met a conflict: retried on their own afterwards
  bool whole = static_cast<bool>(conn->command("BEGIN"));
  for (auto* job : group) {
    if (!whole) break;
    if (!conn->command("SAVEPOINT velmor_write")) {
      whole = false;
      break;
    }
    conn->clear_state();
    job->outcome = run_body(*job->body, *conn);
    if (!job->outcome) {
      if (worth_retrying(conn->last_state())) again.push_back(job);
      if (!conn->command("ROLLBACK TO SAVEPOINT velmor_write")) {
        whole = false;
        break;
      }
    }
    if (!conn->command("RELEASE SAVEPOINT velmor_write")) whole = false;
  }
  if (whole)
    whole = static_cast<bool>(conn->command("COMMIT"));
  else
    (void)conn->command("ROLLBACK");
  release(std::move(conn));
  if (!whole) {
    // Nothing of the group is stored: each write runs again in a transaction of its own, so that
    // one write's trouble is never its neighbours'.
    for (auto* job : group) job->outcome = run_alone(*job->body);
    return;
  }
  for (auto* job : again) job->outcome = run_alone(*job->body);
}

std::expected<std::unique_ptr<database>, std::string> open_postgres(const std::string& url) {
  auto db = postgres_database::open(url);
  if (!db) return std::unexpected(db.error());
  return std::unique_ptr<database>(std::move(*db));
}

}  // namespace velmor::cloud::store
