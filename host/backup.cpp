/*
 * Copies the hall database out to a backup file and back in, and manages the lock file that keeps
 * a restore apart from a running program. A backup is written to a temporary neighbour, flushed
 * and renamed into place. A restore works in stages: the header is checked from the raw bytes, the
 * pages go into an in-memory database, that copy is checked and stripped of its sync state, and
 * only then is the hall database overwritten. A failing step ends the operation, and its text goes
 * back to the caller.
 */
#include "host/backup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <utility>
#include <vector>

#include <glib.h>

#include "common/sqlite_copy.h"
#include "common/sqlite_handle.h"
#include "host/private_files.h"

namespace velmor::host {

namespace fs = std::filesystem;

namespace {

// How long SQLite keeps retrying when another connection holds a lock, before the call fails as
// busy.
constexpr int busy_timeout_ms = 5000;
constexpr const char* lock_name = "running.lock";

// The tables every version of the hall's schema has; a file without them is some other database.
constexpr std::array required_tables = {"schema_version",        "billiard_tables",
                                        "billiard_tariffs",      "billiard_sessions",
                                        "billiard_reservations", "finance_transactions"};

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

std::expected<sqlite_db, std::string> open_db(const fs::path& file, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  // SQLite usually hands out a handle even when opening fails. Owning it before the check closes
  // it on both paths and lets the error text be read from it; it is null only when memory ran out,
  // hence the fallback to sqlite3_errstr.
  sqlite_db db(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected("cannot open " + quoted(file) + ": " +
                           (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), busy_timeout_ms);
  return db;
}

// Every page in one step: one consistent snapshot of the source.
std::expected<void, std::string> copy_pages(sqlite3* from, sqlite3* to) {
  return copy_database_pages(from, to);
}

std::expected<void, std::string> exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err != nullptr ? err : sqlite3_errmsg(db);
    // The message was allocated by SQLite and is copied before this; freeing null is allowed.
    sqlite3_free(err);
    return std::unexpected(message);
  }
  return {};
}

// Rows of a one-column query as text.
std::expected<std::vector<std::string>, std::string> column_texts(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
    return std::unexpected(std::string(sqlite3_errmsg(db)));
  sqlite_stmt stmt(raw);
  std::vector<std::string> out;
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) return std::unexpected(std::string(sqlite3_errmsg(db)));
    const auto* text = sqlite3_column_text(stmt.get(), 0);
    // An SQL NULL becomes an empty string.
    out.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
  }
}

// Reads up to four bytes, most significant first, as SQLite stores its header numbers: 0x10 0x00
// gives 4096.
std::uint32_t big_endian(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// What the file's first hundred bytes say, before SQLite is asked to open it: SQLite would take an
// empty file for an empty database, and reads a truncated one until it stumbles.
std::expected<void, std::string> check_header(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::unexpected(quoted(file) + " is not a file");
  const auto size = fs::file_size(file, ec);
  if (ec) return std::unexpected("cannot read " + quoted(file) + ": " + ec.message());
  std::array<unsigned char, 100> header{};
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + quoted(file));
  in.read(reinterpret_cast<char*>(header.data()), header.size());
  static constexpr char magic[] = "SQLite format 3";  // with its terminating zero: 16 bytes
  // A file shorter than the header leaves zeros in the buffer, and the size test turns it away
  // before any field is used.
  if (size < header.size() || std::memcmp(header.data(), magic, sizeof magic) != 0) {
    return std::unexpected(quoted(file) +
                           " is not a Velmor Billiard backup: it is not an SQLite database");
  }
  std::uint64_t page_size = big_endian(&header[16], 2);
  // The two-byte field cannot hold 65536, so the file format writes that page size as 1.
  if (page_size == 1) page_size = 65536;
  const std::uint32_t change_counter = big_endian(&header[24], 4);
  const std::uint64_t pages = big_endian(&header[28], 4);
  const std::uint32_t valid_for = big_endian(&header[92], 4);
  // The page count in the header is trusted only when written by the same change as the counter.
  const bool count_valid = pages > 0 && valid_for == change_counter;
  // The lower bound is tested first and also keeps the remainder from dividing by zero. With
  // 4096-byte pages and a valid count of 10, a file of 36864 bytes is nine whole pages and passes
  // the remainder test, but falls short of 40960 and is refused. A file longer than its count is
  // accepted if it ends on a page boundary.
  if (page_size < 512 || (count_valid && size < pages * page_size) || size % page_size != 0) {
    return std::unexpected(
        quoted(file) + " is truncated or damaged: it holds " + std::to_string(size) + " bytes" +
        (count_valid ? " of " + std::to_string(pages * page_size) : std::string()));
  }
  return {};
}

std::expected<void, std::string> check_contents(sqlite3* db, const fs::path& file) {
  // A sound database answers with the single row ok; otherwise up to five problems are listed, and
  // they are joined into one message.
  auto problems = column_texts(db, "PRAGMA integrity_check(5)");
  if (!problems) return std::unexpected(quoted(file) + " is damaged: " + problems.error());
  if (problems->size() != 1 || (*problems)[0] != "ok") {
    std::string joined;
    for (const auto& p : *problems) joined += (joined.empty() ? "" : "; ") + p;
    return std::unexpected(quoted(file) + " failed the integrity check: " + joined);
  }
  auto names = column_texts(db, "SELECT name FROM sqlite_schema WHERE type = 'table'");
  if (!names) return std::unexpected(quoted(file) + " cannot be read: " + names.error());
  const std::set<std::string> tables(names->begin(), names->end());
  for (const char* table : required_tables) {
    if (!tables.contains(table)) {
      return std::unexpected(quoted(file) + " is not a Velmor Billiard database: it has no table " +
                             table);
    }
  }
  return {};
}

// Drops what would replay stale work against the cloud; returns how many queued operations went.
std::expected<long long, std::string> reset_sync_state(sqlite3* db) {
  auto names = column_texts(db, "SELECT name FROM sqlite_schema WHERE type = 'table'");
  if (!names) return std::unexpected(names.error());
  // The sync tables are not among the required ones, so each is looked for before it is touched.
  const std::set<std::string> tables(names->begin(), names->end());
  long long dropped = 0;
  // One transaction, so either all of the sync state is reset or none of it.
  if (auto ok = exec(db, "BEGIN"); !ok) return std::unexpected(ok.error());
  std::expected<void, std::string> ok;
  if (tables.contains("sync_outbox")) {
    ok = exec(db, "DELETE FROM sync_outbox");
    // Must be read before the next statement, since it reports the rows of the latest DELETE only.
    dropped = sqlite3_changes64(db);
  }
  // Pulled operations still waiting for their parent row come again with the full pull.
  if (ok && tables.contains("sync_deferred")) ok = exec(db, "DELETE FROM sync_deferred");
  if (ok && tables.contains("sync_meta"))
    ok = exec(db, "DELETE FROM sync_meta WHERE key IN ('lastSyncVersion', 'lastSyncAt')");
  if (ok) ok = exec(db, "COMMIT");
  if (!ok) {
    // The result is ignored so that the first failure is the one reported.
    exec(db, "ROLLBACK");
    return std::unexpected(ok.error());
  }
  return dropped;
}

// Waits until the file's contents have reached the disk. A descriptor opened for reading is enough
// for fsync on Linux.
std::expected<void, std::string> sync_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot open " + quoted(file) + ": " + std::strerror(errno));
  const int rc = ::fsync(fd);
  // close() may overwrite errno, so the value from fsync is kept for the message.
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected("cannot write " + quoted(file) + ": " + std::strerror(saved));
  return {};
}

}  // namespace

fs::path hall_config_dir() { return fs::path(g_get_user_config_dir()) / "app.velmor.billiard"; }

fs::path hall_database_path(const fs::path& config_dir) { return config_dir / "velmor.db"; }

// Any number of shared holders can coexist, but an exclusive one excludes them all. The attempt
// never waits: a conflict is answered at once with a message that depends on the mode asked for.
// The lock file stays on disk afterwards; what counts is the flock on the open descriptor, not the
// file's existence.
std::expected<running_lock, std::string> running_lock::acquire(const fs::path& config_dir,
                                                               mode how) {
  std::error_code ec;
  fs::create_directories(config_dir, ec);
  if (ec) return std::unexpected("cannot create " + quoted(config_dir) + ": " + ec.message());
  const fs::path file = config_dir / lock_name;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected("cannot open " + quoted(file) + ": " + std::strerror(errno));
  // Takes ownership before flock, so each failure below closes the descriptor on return.
  running_lock lock(fd);
  if (::flock(fd, (how == mode::shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK)
      return std::unexpected("cannot lock " + quoted(file) + ": " + std::strerror(errno));
    return std::unexpected(
        how == mode::shared
            ? std::string(restore_in_progress)
            : std::string(
                  "Velmor Billiard is running: close its window before restoring a backup"));
  }
  return lock;
}

// The source is left with -1, so exactly one object closes the descriptor.
running_lock::running_lock(running_lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

running_lock& running_lock::operator=(running_lock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

running_lock::~running_lock() {
  // Closing the descriptor releases the flock with it.
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> backup_database(const fs::path& database,
                                                 const fs::path& destination) {
  std::error_code ec;
  if (!fs::exists(database, ec))
    return std::unexpected("there is no hall database at " + quoted(database) + " yet");
  // Compares the files themselves, so a link or another spelling of the database's path is caught
  // too.
  if (fs::exists(destination, ec) && fs::equivalent(destination, database, ec)) {
    return std::unexpected("the backup cannot be written over the database itself");
  }
  if (fs::is_directory(destination, ec))
    return std::unexpected(quoted(destination) + " is a directory; name a file");
  auto source = open_db(database, SQLITE_OPEN_READONLY);
  if (!source) return std::unexpected(source.error());

  fs::path partial = destination;
  // Stays in the destination's folder so that the final rename does not cross file systems. For
  // hall.db and process 4120 the name is .hall.db.partial-4120, which keeps two processes apart.
  partial.replace_filename("." + destination.filename().string() + ".partial-" +
                           std::to_string(::getpid()));
  const auto discard = [&partial] {
    std::error_code ignored;
    fs::remove(partial, ignored);
  };
  // The copy holds the same money records as the database: readable by this user alone, whatever
  // the umask and the folder it is written to.
  if (auto made = create_private_file(partial); !made)
    return std::unexpected("cannot write the backup to " + quoted(destination) + ": " +
                           made.error());
  {
    // The inner block closes this connection before the file is flushed and renamed.
    auto target = open_db(partial, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!target) {
      discard();
      return std::unexpected("cannot write the backup to " + quoted(destination) + ": " +
                             target.error());
    }
    if (auto copied = copy_pages(source->get(), target->get()); !copied) {
      // Closes the database before its file is removed.
      target->reset();
      discard();
      return std::unexpected("the backup failed: " + copied.error());
    }
  }
  // Flushed before the rename, so that the final name does not come to stand for contents still
  // missing from the disk.
  if (auto synced = sync_file(partial); !synced) {
    discard();
    return std::unexpected(synced.error());
  }
  // Replaces an older backup in one step; until then that backup is untouched, whatever failed
  // above.
  fs::rename(partial, destination, ec);
  if (ec) {
    discard();
    return std::unexpected("cannot write the backup to " + quoted(destination) + ": " +
                           ec.message());
  }
  return {};
}

std::expected<restore_summary, std::string> restore_database(const fs::path& database,
                                                             const fs::path& source) {
  // Held until this function returns, so it covers the checks as well as the write.
  // restore_checked takes no lock itself; whoever calls it directly has to keep other users of the
  // database out.
  auto lock = running_lock::acquire(database.parent_path(), running_lock::mode::exclusive);
  if (!lock) return std::unexpected(lock.error());
  return restore_checked(database, source, {});
}

std::expected<restore_summary, std::string> restore_checked(const fs::path& database,
                                                            const fs::path& source,
                                                            const before_write_fn& before_write) {
  if (auto header = check_header(source); !header) return std::unexpected(header.error());

  // The file is read once into memory and checked and prepared there; only a copy that passed
  // every check is written over the database, in one transaction.
  auto from = open_db(source, SQLITE_OPEN_READONLY);
  if (!from) return std::unexpected(from.error());
  auto staged = open_db(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY);
  if (!staged) return std::unexpected(staged.error());
  if (auto copied = copy_pages(from->get(), staged->get()); !copied) {
    return std::unexpected(quoted(source) + " cannot be read: " + copied.error());
  }
  // The source is fully in memory now, so its connection need not stay open during the write.
  from->reset();
  if (auto checked = check_contents(staged->get(), source); !checked)
    return std::unexpected(checked.error());
  auto dropped = reset_sync_state(staged->get());
  if (!dropped) return std::unexpected("cannot prepare the restore: " + dropped.error());

  // Runs only after the copy has passed its checks and just before the database is touched; an
  // error from it cancels the restore with the database unchanged. An empty function is skipped.
  if (before_write) {
    if (auto ready = before_write(); !ready) return std::unexpected(ready.error());
  }
  if (auto made = create_private_file(database); !made) return std::unexpected(made.error());
  auto target = open_db(database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!target) return std::unexpected(target.error());
  if (auto written = copy_pages(staged->get(), target->get()); !written) {
    return std::unexpected("cannot write " + quoted(database) + ": " + written.error());
  }
  return restore_summary{.dropped_operations = *dropped};
}

}  // namespace velmor::host
