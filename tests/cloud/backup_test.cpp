// velmor-cloud backup: a copy of the SQLite store taken while the service writes to it is one
// consistent, self-contained snapshot; a PostgreSQL store is refused with the pg_dump hint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "cloud/backup.h"
#include "cloud/store/database.h"
#include "common/sqlite_handle.h"

namespace {

namespace fs = std::filesystem;
using velmor::cloud::backup_store;

// Without SQLITE_OPEN_CREATE a missing file is not created, so a copy that was never written
// cannot pass as an empty database. The busy timeout lets a connection wait up to 5 seconds for a
// lock.
velmor::sqlite_db open(const fs::path& p) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(p.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(raw, 5000);
  return velmor::sqlite_db(raw);
}

// Returns -1 both when the SQL does not compile and when it gives no row. The checks below expect
// 1, 0 or at least 50, so either failure shows.
long long scalar(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return -1;
  const long long v = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  return v;
}

class cloud_backup_test : public ::testing::Test {
 public:
  cloud_backup_test() {
    // mkdtemp overwrites the X's in place, so it needs a writable string; each test gets a
    // directory of its own.
    std::string pattern = (fs::temp_directory_path() / "velmor-cloud-backup-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  ~cloud_backup_test() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(cloud_backup_test, CopyTakenDuringWritesIsConsistentAndSelfContained) {
  const fs::path store = dir / "cloud.db";
  // The service's own store, WAL mode and migrations included.
  auto opened = velmor::cloud::store::open_database("sqlite:" + store.string());
  ASSERT_TRUE(opened) << opened.error();
  auto writer_db = open(store);
  sqlite3_exec(writer_db.get(), "CREATE TABLE pairs (a INTEGER, b INTEGER)", nullptr, nullptr,
               nullptr);
  std::atomic<bool> stop = false;
  // Raised after each round of the writer. The copy starts only once 50 rounds are done, which is
  // where the minimum of 50 in the SUM(a) check comes from.
  std::atomic<int> written = 0;
  std::thread writer([&] {
    while (!stop) {
      // Two rows in one transaction: a copy holds both or neither.
      sqlite3_exec(
          writer_db.get(),
          "BEGIN; INSERT INTO pairs VALUES (1, 0); INSERT INTO pairs VALUES (0, 1); COMMIT;",
          nullptr, nullptr, nullptr);
      ++written;
    }
  });
  while (written < 50) std::this_thread::yield();
  const fs::path copy = dir / "copy.db";
  // Under the usual umask, the copy of password hashes and every business's rows stays private.
  const mode_t umask_before = ::umask(022);
  // The writer is still running during this call; stopping it earlier would leave nothing to test.
  const auto done = backup_store("sqlite:" + store.string(), copy);
  ::umask(umask_before);
  stop = true;
  // Joined before the first assertion on the result: a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process.
  writer.join();
  ASSERT_TRUE(done) << done.error();
  // The umask of 022 alone would still let group and others read the file, so exactly owner read
  // and write must come from the backup itself.
  EXPECT_EQ(fs::status(copy).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Looked for before the copy is opened, since opening a database can itself create or remove
  // these files.
  for (const char* suffix : {"-wal", "-shm"})
    EXPECT_FALSE(fs::exists(copy.string() + suffix)) << suffix;
  auto db = open(copy);
  EXPECT_EQ(
      scalar(db.get(), "SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"),
      1);
  // A copy holding only the first insert of a transaction would give 1. An empty table would read
  // as 0 too, which the next check rules out.
  EXPECT_EQ(scalar(db.get(), "SELECT SUM(a) - SUM(b) FROM pairs"), 0);
  EXPECT_GE(scalar(db.get(), "SELECT SUM(a) FROM pairs"), 50);
  sqlite3_stmt* mode = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.get(), "PRAGMA journal_mode", -1, &mode, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(mode), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0)), "delete")
      << "opens without a WAL beside it";
  sqlite3_finalize(mode);
}

TEST_F(cloud_backup_test, RefusesWhatItCannotCopy) {
  struct refusal {
    std::string url;
    fs::path destination;
    const char* message;
  };
  const fs::path store = dir / "cloud.db";
  // Only the file this leaves behind is needed, as a valid source for the last three cases.
  ASSERT_TRUE(velmor::cloud::store::open_database("sqlite:" + store.string()));
  // Each message is a fragment that has to occur in the error, which ties the refusal to its own
  // cause and not to some other failure.
  const std::vector<refusal> cases = {
      {"postgresql://velmor@db.example/velmor", dir / "b.db", "pg_dump"},
      {"sqlite:" + (dir / "missing.db").string(), dir / "b.db", "no store"},
      {"sqlite:" + store.string(), store, "over the store itself"},
      {"sqlite:" + store.string(), dir, "is a directory"},
      {"sqlite:" + store.string(), dir / "no such dir" / "b.db", "cannot open"},
  };
  for (const auto& c : cases) {
    const auto r = backup_store(c.url, c.destination);
    ASSERT_FALSE(r) << c.url << " -> " << c.destination;
    EXPECT_THAT(r.error(), ::testing::HasSubstr(c.message));
  }
  // A refused copy must not leave behind the parent directory it lacked.
  EXPECT_FALSE(fs::exists(dir / "no such dir"));
}

}  // namespace
