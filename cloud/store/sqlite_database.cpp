#include "cloud/store/sqlite_database.h"

#include <sqlite3.h>

#include <filesystem>

#include "cloud/store/engines.h"

namespace velmor::cloud::store {

namespace {

// The statements are written for PostgreSQL ($1); SQLite reads the same numbers as ?1.
std::string to_sqlite_placeholders(std::string_view sql) {
  std::string out(sql);
  // Only a dollar sign before a digit changes, so "json_extract(payload, '$.table_id') = $2" keeps
  // its JSON path and ends in "?2". Quotes are not looked at: a literal holding "$1" would be
  // altered too.
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '$' && out[i + 1] >= '0' && out[i + 1] <= '9') out[i] = '?';
  }
  return out;
}

// Each connection is used by one thread at a time, so SQLite's own locking is not needed.
std::expected<std::unique_ptr<sqlite_connection>, std::string> connect(
    const std::string& path, std::initializer_list<const char*> pragmas) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite_db handle(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected("cannot open the SQLite database: " +
                           std::string(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  auto conn = std::make_unique<sqlite_connection>(std::move(handle));
  sqlite3_busy_timeout(raw, 10000);
  for (const char* pragma : pragmas) {
    char* err = nullptr;
    if (sqlite3_exec(raw, pragma, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string why = err ? err : "unknown error";
      sqlite3_free(err);
      return std::unexpected("cannot set up the SQLite database: " + why);
    }
  }
  return conn;
}

}  // namespace

std::string sqlite_connection::error_text() const { return sqlite3_errmsg(handle_.get()); }

bool sqlite_connection::in_transaction() const {
  return sqlite3_get_autocommit(handle_.get()) == 0;
}

std::expected<sqlite3_stmt*, std::string> sqlite_connection::prepare(std::string_view sql) {
  const std::string key(sql);
  if (auto it = statements_.find(key); it != statements_.end()) return it->second.get();
  const std::string text = to_sqlite_placeholders(sql);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle_.get(), text.c_str(), static_cast<int>(text.size()), &stmt,
                         nullptr) != SQLITE_OK) {
    return std::unexpected(error_text());
  }
  statements_.emplace(key, sqlite_stmt(stmt));
  return stmt;
}

std::expected<result, std::string> sqlite_connection::exec(std::string_view sql,
                                                           std::span<const value> params) {
  auto prepared = prepare(sql);
  if (!prepared) return std::unexpected(prepared.error());
  sqlite3_stmt* stmt = *prepared;
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
      rc = sqlite3_bind_int64(stmt, index, *n);
    } else if (const auto* s = std::get_if<std::string>(&params[i])) {
      rc = sqlite3_bind_text(stmt, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_null(stmt, index);
    }
    if (rc != SQLITE_OK) return std::unexpected(error_text());
  }
  result out;
  const int columns = sqlite3_column_count(stmt);
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      std::string why = error_text();
      sqlite3_reset(stmt);
      return std::unexpected(why);
    }
    auto& row = out.rows.emplace_back();
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
        row.emplace_back(std::nullopt);
      } else {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        row.emplace_back(
            std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
      }
    }
  }
  out.changed = sqlite3_changes(handle_.get());
  sqlite3_reset(stmt);
  return out;
}

std::expected<std::unique_ptr<sqlite_database>, std::string> sqlite_database::open(
    const std::string& path) {
  std::error_code ec;
  const auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  auto writer = connect(path, {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"});
  if (!writer) return std::unexpected(writer.error());
  std::unique_ptr<sqlite_database> db(new sqlite_database(path, std::move(*writer)));
  // A database in memory has no log to copy.
  if (path == ":memory:" || path.empty()) return db;
  auto checkpointing = connect(path, {});
  if (!checkpointing) return std::unexpected(checkpointing.error());
  char* err = nullptr;
  if (sqlite3_exec(db->writer_->raw(), "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, &err) !=
      SQLITE_OK) {
    std::string why = err ? err : "unknown error";
    sqlite3_free(err);
    return std::unexpected("cannot set up the SQLite database: " + why);
  }
  sqlite3_wal_hook(db->writer_->raw(), &sqlite_database::on_commit, db.get());
  db->checkpointer_ = std::thread([self = db.get(), conn = std::move(*checkpointing)]() mutable {
    self->checkpoint_loop(std::move(conn));
  });
  return db;
}

sqlite_database::~sqlite_database() {
  {
    const std::lock_guard lock(checkpoint_mutex_);
    closing_ = true;
  }
  checkpoint_wanted_.notify_one();
  if (checkpointer_.joinable()) checkpointer_.join();
}

// The size at which SQLite itself would checkpoint (its wal_autocheckpoint default).
constexpr int checkpoint_pages = 1000;

int sqlite_database::on_commit(void* self, sqlite3*, const char*, int pages) {
  if (pages >= checkpoint_pages) {
    auto* db = static_cast<sqlite_database*>(self);
    {
      const std::lock_guard lock(db->checkpoint_mutex_);
      db->checkpoint_due_ = true;
    }
    db->checkpoint_wanted_.notify_one();
  }
  return SQLITE_OK;
}

// A passive checkpoint copies what no reader still needs and never waits for the writer, which
// goes on committing into the log meanwhile; the log starts over from its beginning at the first
// write after a checkpoint that copied everything.
void sqlite_database::checkpoint_loop(std::unique_ptr<sqlite_connection> conn) {
  std::unique_lock lock(checkpoint_mutex_);
  for (;;) {
    checkpoint_wanted_.wait(lock, [this] { return checkpoint_due_ || closing_; });
    if (closing_) return;
    checkpoint_due_ = false;
    lock.unlock();
    (void)sqlite3_wal_checkpoint_v2(conn->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                    nullptr);
    lock.lock();
  }
}

std::expected<void, std::string> sqlite_database::transact(const transaction_body& body,
                                                           bool write_lock) {
  // A database in memory exists only on the writer's connection.
  if (!write_lock && path_ != ":memory:" && !path_.empty()) return read(body);
  // Reads of a database in memory come this way too, and so queue with the writes and take the
  // write lock.
  return write(body);
}

std::expected<void, std::string> sqlite_database::write(const transaction_body& body) {
  // One writer: every write is in the one lane, whatever business it belongs to.
  return writes_.submit("", body, nullptr, [this](const std::vector<write_groups::job*>& group) {
    commit_group(group);
  });
}

std::expected<void, std::string> sqlite_database::run_alone(const transaction_body& body) {
  // IMMEDIATE takes the write lock up front, so that two writers never deadlock on the upgrade.
  if (auto begun = writer_->exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
  auto outcome = run_body(body, *writer_);
  if (outcome) {
    if (auto committed = writer_->exec("COMMIT"); committed)
      return {};
    else
      outcome = std::unexpected(committed.error());
  }
  if (writer_->in_transaction()) (void)writer_->exec("ROLLBACK");
  return outcome;
}

void sqlite_database::commit_group(const std::vector<write_groups::job*>& group) {
  if (group.size() == 1) {
    group.front()->outcome = run_alone(*group.front()->body);
    return;
  }
  bool whole = static_cast<bool>(writer_->exec("BEGIN IMMEDIATE"));
  for (auto* job : group) {
    if (!whole) break;
    if (!writer_->exec("SAVEPOINT velmor_write")) {
      whole = false;
      break;
    }
    job->outcome = run_body(*job->body, *writer_);
    if (!writer_->in_transaction()) {
      // An error ended the transaction itself and took the writes before this one with it.
      whole = false;
      break;
    }
    // Undoes this job alone. If the second of three fails, the first and third still commit and
    // the second keeps its error without a rerun. The savepoint survives ROLLBACK TO, so the
    // RELEASE below follows in both cases.
    if (!job->outcome && !writer_->exec("ROLLBACK TO velmor_write")) {
      whole = false;
      break;
    }
    if (!writer_->exec("RELEASE velmor_write")) whole = false;
  }
  if (whole && writer_->exec("COMMIT")) return;
  // The shared transaction could not be committed: nothing of it is stored. Each write is run
  // again in a transaction of its own, so that one write's trouble is never its neighbours'.
  if (writer_->in_transaction()) (void)writer_->exec("ROLLBACK");
  // Overwrites every outcome, including those of jobs that had succeeded in the lost transaction
  // and of jobs the loop never reached.
  for (auto* job : group) job->outcome = run_alone(*job->body);
}

std::expected<void, std::string> sqlite_database::read(const transaction_body& body) {
  auto reader = take_reader();
  if (!reader) return std::unexpected(reader.error());
  auto& c = **reader;
  std::expected<void, std::string> outcome;
  // A plain BEGIN takes no lock yet. The snapshot starts with the first SELECT, and all later ones
  // in the body see that same state.
  if (auto begun = c.exec("BEGIN"); !begun) {
    outcome = std::unexpected(begun.error());
  } else {
    outcome = run_body(body, c);
    if (outcome) {
      if (auto ended = c.exec("COMMIT"); !ended) outcome = std::unexpected(ended.error());
    }
    // Reached with an open transaction only when the body or the COMMIT failed. It has to end
    // before the reader goes back, or the next read's BEGIN would fail.
    if (c.in_transaction()) (void)c.exec("ROLLBACK");
  }
  give_back_reader(std::move(*reader));
  return outcome;
}

std::expected<std::unique_ptr<sqlite_connection>, std::string> sqlite_database::take_reader() {
  {
    // Held only for the look into the list, so opening a new connection does not hold up other
    // reads. Readers are reused, so their number follows the most reads that ever ran at once.
    const std::lock_guard lock(readers_mutex_);
    if (!idle_readers_.empty()) {
      auto reader = std::move(idle_readers_.back());
      idle_readers_.pop_back();
      return reader;
    }
  }
  // One per reader at a time; query_only keeps a read from ever taking the write lock.
  return connect(path_, {"PRAGMA query_only=1"});
}

void sqlite_database::give_back_reader(std::unique_ptr<sqlite_connection> reader) {
  const std::lock_guard lock(readers_mutex_);
  idle_readers_.push_back(std::move(reader));
}

std::expected<std::unique_ptr<database>, std::string> open_sqlite(const std::string& path) {
  auto db = sqlite_database::open(path);
  if (!db) return std::unexpected(db.error());
  return std::unique_ptr<database>(std::move(*db));
}

}  // namespace velmor::cloud::store
