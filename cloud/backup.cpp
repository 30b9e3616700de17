/*
 * Copies a live SQLite store into one self-contained file and wraps that in a command-line
 * subcommand. The copy is built under a hidden partial name, switched out of WAL mode, flushed to
 * disk and only then renamed to the destination, so a failed run leaves an earlier backup there
 * untouched. One result value runs through these stages: each starts only while it still holds
 * success, and the cleanup at the end runs only when it holds an error.
 */
#include "cloud/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <string_view>

#include "cloud/config.h"
#include "common/sqlite_copy.h"
#include "common/sqlite_handle.h"

namespace velmor::cloud {

namespace fs = std::filesystem;

namespace {

std::expected<sqlite_db, std::string> open_db(const fs::path& file, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  // The handle is owned before rc is checked, because SQLite usually hands one out even when
  // opening fails; it carries the error text and still has to be closed.
  sqlite_db db(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected("cannot open " + file.string() + ": " +
                           (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)));
  }
  // Waits up to ten seconds for a lock held by another connection instead of failing at once with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db.get(), 10000);
  return db;
}

// All pages in one step: one read transaction on the store (a WAL snapshot, so writers go on),
// one write transaction on the copy.
std::expected<void, std::string> copy_pages(sqlite3* from, sqlite3* to) {
  return copy_database_pages(from, to);
}

}  // namespace

std::expected<void, std::string> backup_store(const std::string& db_url,
                                              const fs::path& destination) {
  if (!db_url.starts_with("sqlite:")) {
    return std::unexpected("backup copies a SQLite store; back up a PostgreSQL store with pg_dump");
  }
  const fs::path store = db_url.substr(7);
  std::error_code ec;
  if (!fs::is_regular_file(store, ec))
    return std::unexpected("there is no store at " + store.string());
  if (fs::is_directory(destination, ec))
    return std::unexpected(destination.string() + " is a directory; name a file");
  // equivalent compares the files themselves rather than their paths, so a link to the store is
  // caught too.
  if (fs::exists(destination, ec) && fs::equivalent(destination, store, ec)) {
    return std::unexpected("the backup cannot be written over the store itself");
  }
  auto source = open_db(store, SQLITE_OPEN_READONLY);
  if (!source) return std::unexpected(source.error());

  fs::path partial = destination;
  // For /b/cloud.db and process 42 this gives /b/.cloud.db.partial-42. Staying in the same
  // directory keeps the rename within one file system, and the process id keeps two concurrent
  // runs apart.
  partial.replace_filename("." + destination.filename().string() + ".partial-" +
                           std::to_string(::getpid()));
  std::expected<void, std::string> result;
  // The copy carries the accounts' password hashes and every business's rows: it is readable by
  // the service's user alone, whatever the umask of whoever runs the backup.
  if (const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      fd < 0 || ::fchmod(fd, 0600) != 0) {
    // The message is built before close, which could overwrite errno.
    result = std::unexpected("cannot open " + partial.string() + ": " + std::strerror(errno));
    if (fd >= 0) ::close(fd);
  } else {
    ::close(fd);
  }
  if (result) {
    // The file already exists with mode 0600 here, and opening it again leaves that mode alone.
    auto target = open_db(partial, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!target) {
      result = std::unexpected(target.error());
    } else if (auto copied = copy_pages(source->get(), target->get()); !copied) {
      result = std::unexpected("the backup failed: " + copied.error());
    } else {
      // The copy keeps the store's WAL mode; folded back to one self-contained file it can be
      // carried anywhere and opened read-only.
      char* err = nullptr;
      if (sqlite3_exec(target->get(), "PRAGMA journal_mode=DELETE", nullptr, nullptr, &err) !=
          SQLITE_OK) {
        result = std::unexpected(std::string("the backup failed: ") + (err ? err : "journal mode"));
      }
      sqlite3_free(err);
    }
  }
  if (result) {
    // The target connection was closed at the end of the block above, so the file is complete. It
    // is flushed before the rename, so that the final name does not come to stand for data that
    // has not reached the disk.
    const int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0)
      result = std::unexpected("cannot write " + partial.string() + ": " + std::strerror(errno));
    if (fd >= 0) ::close(fd);
  }
  if (result) {
    fs::rename(partial, destination, ec);
    if (ec) result = std::unexpected("cannot write " + destination.string() + ": " + ec.message());
  }
  if (!result) {
    // Errors of the cleanup land in ec and are ignored, so the caller still gets the failure that
    // led here.
    fs::remove(partial, ec);
    for (const char* suffix : {"-journal", "-wal", "-shm"})
      fs::remove(partial.string() + suffix, ec);
  }
  return result;
}

// Exits with 0 after a backup or --help, 1 when the backup fails and 2 for wrong arguments.
int run_backup_command(int argc, char** argv) {
  constexpr std::string_view usage_text = "usage: velmor-cloud backup FILE [--db sqlite:PATH]\n";
  std::string file;
  std::string db_url;
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << help();
      return 0;
    }
    // A trailing --db without a value fails this test and, as it starts with a dash, ends in the
    // unexpected argument branch.
    if (a == "--db" && i + 1 < argc) {
      db_url = argv[++i];
    } else if (!a.starts_with("-") && file.empty()) {
      file = std::string(a);
    } else {
      std::cerr << "velmor-cloud backup: unexpected argument " << a << '\n' << usage_text;
      return 2;
    }
  }
  if (file.empty()) {
    std::cerr << usage_text;
    return 2;
  }
  if (db_url.empty()) db_url = default_db_url();
  if (auto done = backup_store(db_url, file); !done) {
    std::cerr << "velmor-cloud backup: " << done.error() << '\n';
    return 1;
  }
  std::cout << "backed up " << db_url.substr(7) << " to " << file << '\n';
  return 0;
}

}  // namespace velmor::cloud
