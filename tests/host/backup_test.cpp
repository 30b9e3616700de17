// Backups of the hall's database: copies taken while another connection writes, restores that
// refuse what is not an intact hall database without touching the current one, and the restored
// file's sync state.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include <gmock/gmock.h>

#include <boost/json/serialize.hpp>

#include "common/sqlite_handle.h"
#include "host/backup.h"
#include "host/backup_command.h"
#include "host_fixture.h"

namespace velmor::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

std::string read_all(const fs::path& p) {
  // Binary mode keeps the bytes unchanged, which matters because the tests compare whole database
  // files. A file that cannot be opened reads as empty.
  std::ifstream in(p, std::ios::binary);
  // These iterators read raw characters; istream_iterator would skip white space.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  // The length comes from the view, so zero bytes inside a database are written too.
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The interface's own migration texts, in the order they appear, so the fixture database has the
// schema the program really creates.
std::vector<std::string> migration_texts() {
  const char* source = std::getenv("VELMOR_SOURCE_DIR");
  // Without the environment variable the path is relative to the working directory, which must
  // then be the source tree.
  const fs::path file = fs::path(source != nullptr ? source : ".") / "ui/store/migrations.ts";
  const std::string text = read_all(file);
  std::vector<std::string> out;
  // Takes what stands between the backticks of a constant such as V1_name, across line breaks. A
  // declaration written in another form is skipped without an error.
  const std::regex block(R"(const V\d+_\w+ = `([^`]*)`;)");
  // The iterator refers to the text and the pattern without copying them, so both must be named
  // variables that outlive the loop.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), block);
       it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

sqlite_db open(const fs::path& file) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // The handle is handed over before anything else, since SQLite usually gives one back even when
  // opening fails, and it still has to be closed.
  sqlite_db db(raw);
  // Waits up to 5 seconds for a lock held by another connection. Without it, a write that meets a
  // running backup could fail at once as busy.
  sqlite3_busy_timeout(db.get(), 5000);
  // The fixture's own writes need no durability; the code under test keeps its own settings.
  sqlite3_exec(db.get(), "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
  return db;
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // The message is copied before SQLite's buffer is freed, and it is null when the statement
  // succeeded.
  const std::string message = err != nullptr ? err : "";
  sqlite3_free(err);
  // A failed assertion returns from this function only; the caller goes on.
  ASSERT_EQ(rc, SQLITE_OK) << message << "\n" << sql;
}

long long count(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  // The value -1 stands for SQL that does not compile or gives no row, which no COUNT can return.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return -1;
  sqlite_stmt stmt(raw);
  return sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_int64(stmt.get(), 0) : -1;
}

void create_hall(const fs::path& file) {
  auto db = open(file);
  // Has to exist before the loop, which records each migration in it.
  exec(db.get(), "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY)");
  const auto texts = migration_texts();
  // Stops here if the pattern found too little, instead of testing against a database without the
  // hall's tables.
  ASSERT_GE(texts.size(), 2u) << "the migrations were not found";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    exec(db.get(), texts[i]);
    // Versions count from 1, so the highest version equals the number of texts; a later test
    // relies on that.
    exec(db.get(), "INSERT INTO schema_version (version) VALUES (" + std::to_string(i + 1) + ")");
  }
}

// One hall write as the interface makes it: the row and its sync operation in one transaction.
void add_table(sqlite3* db, int n) {
  // The number makes both the row id and the operation id, "t1" and "op-t1" for 1, so each call on
  // one database needs a new number.
  const std::string id = "t" + std::to_string(n);
  // IMMEDIATE takes the write lock at the start, so any waiting happens before the first insert.
  // SQLite stops at the first failing statement, so COMMIT is not reached and no row is stored
  // without its operation.
  exec(db,
       "BEGIN IMMEDIATE;"
       "INSERT INTO billiard_tables (id, business_id, name, created_at, updated_at) VALUES ('" +
           id + "', 'b1', 'Table " + std::to_string(n) +
           "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');"
           "INSERT INTO sync_outbox (op_id, entity, entity_id, operation, payload, client_ts) "
           "VALUES ('op-" +
           id + "', 'billiard_tables', '" + id +
           "', 'upsert', '{}', '2026-01-01T00:00:00Z');"
           "COMMIT;");
}

class backup_test : public host_test {
 protected:
  backup_test() : database(host::hall_database_path(config_dir)) {
    // SQLite creates a missing file but not its directory, so this comes before create_hall.
    fs::create_directories(config_dir);
    create_hall(database);
  }
  const fs::path database;
};

TEST_F(backup_test, BackupTakenWhileAnotherConnectionWritesIsConsistent) {
  // Both variables are shared with the writer thread, so they are atomic and must outlive it.
  std::atomic<bool> stop = false;
  std::atomic<int> written = 0;
  std::thread writer([&] {
    // The writer has a connection of its own, so the backup meets real locks from a second
    // connection.
    auto db = open(database);
    for (int n = 0; !stop; ++n) {
      add_table(db.get(), n);
      // Raised only after add_table has returned, so the count does not run ahead of the finished
      // transactions.
      ++written;
      // The interface writes per operator action or pulled batch, never back to back for long.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  while (written < 20) std::this_thread::yield();
  // Each round ends by waiting for three more writes, so the next copy is taken from a database
  // that has changed and is still being written.
  for (int round = 0; round < 5; ++round) {
    const auto copy = tmp.path() / ("copy-" + std::to_string(round) + ".db");
    // Read before the backup starts. If 25 rows were stored by then, the copy must hold at least
    // 25; it may hold more, since the writer goes on.
    const int before = written;
    const auto taken = host::backup_database(database, copy);
    if (!taken) {
      // Not an ASSERT: returning here would destroy a thread that has not been joined, which ends
      // the whole program. Leaving the loop still reaches the join.
      ADD_FAILURE() << round << ": " << taken.error();
      break;
    }
    auto db = open(copy);
    // An intact database gives the single row "ok", while a damaged one gives rows that describe
    // the problems.
    EXPECT_EQ(
        count(db.get(), "SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"),
        1);
    const long long tables = count(db.get(), "SELECT COUNT(*) FROM billiard_tables");
    // Every row arrived with its sync operation: no write is seen half.
    EXPECT_EQ(tables, count(db.get(), "SELECT COUNT(*) FROM sync_outbox"));
    EXPECT_GE(tables, before);
    while (written < before + 3) std::this_thread::yield();
  }
  // The flag must be set before the join, or the writer would never leave its loop.
  stop = true;
  writer.join();
  // Nothing but the finished copies is left beside them.
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

TEST_F(backup_test, BackupRefusesWhatItCannotDo) {
  const auto missing = tmp.path() / "nowhere" / "velmor.db";
  // The three refusals differ in what is wrong: the source is missing, source and target are the
  // same file, or the target's directory does not exist. The directory is not created for the
  // caller.
  auto r = host::backup_database(missing, tmp.path() / "copy.db");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ::testing::HasSubstr("no hall database"));
  r = host::backup_database(database, database);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ::testing::HasSubstr("over the database itself"));
  r = host::backup_database(database, tmp.path() / "no such dir" / "copy.db");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ::testing::HasSubstr("cannot write the backup"));
}

TEST_F(backup_test, RestoreRefusesFilesThatAreNotAnIntactHallDatabaseAndChangesNothing) {
  {
    // The block closes the connection before the backup and the comparisons of file bytes that
    // follow.
    auto db = open(database);
    add_table(db.get(), 1);
  }
  const auto good = tmp.path() / "good.db";
  ASSERT_TRUE(host::backup_database(database, good));
  const std::string good_bytes = read_all(good);
  // Bytes 4096 to 8191 are overwritten further down, so the file must be longer than that.
  ASSERT_GT(good_bytes.size(), 8192u);

  const auto other = tmp.path() / "other.db";
  {
    // A valid SQLite file with a foreign schema, so only a check of the tables can refuse it, not
    // one of the file format.
    auto db = open(other);
    exec(db.get(),
         "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes (body) VALUES "
         "('x')");
  }
  // A page of the table's B-tree overwritten with garbage: the header is whole, the contents not.
  std::string damaged = good_bytes;
  // The cast keeps the lowest byte, so the values run 0, 7, 14 and so on. The first 4096 bytes,
  // with the file header, stay as they were.
  for (std::size_t i = 4096; i < 8192; ++i) damaged[i] = static_cast<char>(i * 7);

  struct refusal {
    const char* name;
    std::string bytes;  // empty name: no file at all
    const char* message;
  };
  const std::vector<refusal> cases = {
      {"truncated.db", good_bytes.substr(0, good_bytes.size() / 2 + 100), "truncated"},
      {"cut-at-a-page.db", good_bytes.substr(0, 4096), "truncated"},
      {"notes.txt", "Table 1, Table 2\n", "not an SQLite database"},
      {"empty.db", "", "not an SQLite database"},
      {"other.db", read_all(other),
       "not a Velmor Billiard database: it has no table schema_version"},
      {"damaged.db", damaged, ""},
      {"missing.db", "-", "is not a file"},
  };
  // Whole files are compared, not rows, so a refused restore must not have rewritten the database
  // even with the same contents.
  const std::string before = read_all(database);
  for (const auto& c : cases) {
    const auto file = tmp.path() / "in" / c.name;
    fs::create_directories(file.parent_path());
    // The text "-" marks the case for which no file is written; the bytes of the other cases are
    // written as they are.
    if (c.bytes != "-") write_all(file, c.bytes);
    const auto r = host::restore_database(database, file);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error(), ::testing::HasSubstr(c.message)) << c.name;
    EXPECT_THAT(r.error(), ::testing::HasSubstr(c.name))
        << "the message names the file: " << r.error();
    EXPECT_EQ(read_all(database), before) << c.name;
  }
}

TEST_F(backup_test, RestoreIsRefusedWhileTheProgramRuns) {
  const auto good = tmp.path() / "good.db";
  ASSERT_TRUE(host::backup_database(database, good));
  {
    auto db = open(database);
    // Table 7 is not in the backup, so a restore that went through by mistake would show in the
    // bytes compared below.
    add_table(db.get(), 7);
  }
  const std::string before = read_all(database);
  {
    // Stands for the running program. The lock lasts until the end of this block, and the restore
    // has to notice it and refuse.
    auto running = host::running_lock::acquire(config_dir, host::running_lock::mode::shared);
    ASSERT_TRUE(running) << running.error();
    const auto r = host::restore_database(database, good);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), ::testing::HasSubstr("Velmor Billiard is running"));
    EXPECT_EQ(read_all(database), before);
    // And the other way round: the program does not start during a restore.
    auto second = host::running_lock::acquire(config_dir, host::running_lock::mode::shared);
    // Shared locks do not exclude each other; only a restore needs the directory for itself.
    EXPECT_TRUE(second) << "two windows may run side by side";
  }
  // Succeeds because both shared locks were released at the end of the block above.
  auto restoring = host::running_lock::acquire(config_dir, host::running_lock::mode::exclusive);
  ASSERT_TRUE(restoring);
  // With the exclusive lock held, a start gets an error that names the reason.
  const auto start = host::running_lock::acquire(config_dir, host::running_lock::mode::shared);
  ASSERT_FALSE(start);
  EXPECT_THAT(start.error(), ::testing::HasSubstr("being restored"));
}

TEST_F(backup_test, RestoredDatabaseDropsQueuedOperationsAndTheCursorAndOpensInTheProgram) {
  {
    auto db = open(database);
    add_table(db.get(), 1);
    add_table(db.get(), 2);
    // Two keys describe how far the sync had come and must go with the restore. The third is
    // unrelated and must stay.
    exec(db.get(),
         "INSERT INTO sync_meta (key, value) VALUES ('lastSyncVersion', '41'), "
         "('lastSyncAt', '2026-01-01T00:00:00Z'), ('somethingElse', 'kept')");
    exec(db.get(),
         "INSERT INTO sync_deferred (entity, entity_id, operation, payload) "
         "VALUES ('billiard_sessions', 's1', 'upsert', '{}')");
  }
  const auto saved = tmp.path() / "saved.db";
  ASSERT_TRUE(host::backup_database(database, saved));
  // Kept to show later that the restore clears the sync state in the restored database and not in
  // the backup.
  const std::string saved_bytes = read_all(saved);
  {
    auto db = open(database);
    // Written after the backup, so this table must be gone once the older state is back.
    add_table(db.get(), 3);
  }

  const auto r = host::restore_database(database, saved);
  ASSERT_TRUE(r) << r.error();
  // Counts the two operations in the backup, op-t1 and op-t2. The third exists only in the
  // replaced database, and the deferred row is not part of the number.
  EXPECT_EQ(r->dropped_operations, 2);
  EXPECT_EQ(read_all(saved), saved_bytes) << "the backup itself is left as it was";

  // Through the SQL bridge, as the window opens it.
  ASSERT_TRUE(bridge.load("sqlite:velmor.db"));
  const auto select = [this](std::string_view sql) {
    auto rows = bridge.select("sqlite:velmor.db", sql, {});
    // An ASSERT cannot be used in a lambda that returns a value. On an error the empty text
    // returned makes the caller's comparison fail as well.
    EXPECT_TRUE(rows) << (rows ? "" : rows.error());
    return rows ? json::serialize(*rows) : std::string();
  };
  EXPECT_EQ(select("SELECT id FROM billiard_tables ORDER BY id"), R"([{"id":"t1"},{"id":"t2"}])");
  EXPECT_EQ(select("SELECT COUNT(*) AS n FROM sync_outbox"), R"([{"n":0}])");
  EXPECT_EQ(select("SELECT COUNT(*) AS n FROM sync_deferred"), R"([{"n":0}])");
  // Only the key unrelated to the sync position is left.
  EXPECT_EQ(select("SELECT key, value FROM sync_meta"),
            R"([{"key":"somethingElse","value":"kept"}])");
  EXPECT_EQ(select("SELECT MAX(version) AS v FROM schema_version"),
            R"([{"v":)" + std::to_string(migration_texts().size()) + "}]");
  // The program goes on writing to it.
  auto written =
      bridge.execute("sqlite:velmor.db",
                     "INSERT INTO billiard_tables (id, business_id, name, created_at, updated_at) "
                     "VALUES ('t9', 'b1', 'Nine', 'x', 'x')",
                     {});
  EXPECT_TRUE(written);
}

TEST_F(backup_test, BackupCommandCopiesToTheChosenFileOrReportsTheCancel) {
  // The callback holds this by reference, so assigning it between the calls changes what the next
  // dialog answers. No value means that the user cancelled.
  std::optional<fs::path> answer;
  std::string asked_title, asked_name;
  host::add_backup_command(
      router, database,
      [&](std::string_view title,
          std::string_view name) -> std::expected<std::optional<fs::path>, std::string> {
        asked_title = title;
        asked_name = name;
        return answer;
      });
  auto r = call_text(host::backup_database_cmd, R"({"title":"Sauvegarder"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::serialize(*r), R"({"status":"cancelled"})");
  EXPECT_EQ(asked_title, "Sauvegarder");
  // The suggested name carries a date, as in velmor-billiard-2026-01-01.db. Only its form is
  // checked, and the pattern must match the whole name.
  EXPECT_THAT(asked_name,
              ::testing::MatchesRegex(R"(velmor-billiard-[0-9]{4}-[0-9]{2}-[0-9]{2}\.db)"));

  answer = tmp.path() / "chosen.db";
  // The title may be left out of the request.
  r = call_text(host::backup_database_cmd, "{}");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->at("status"), "saved");
  EXPECT_EQ(r->at("path"), json::value(answer->string()));
  auto db = open(*answer);
  // Opening creates the file if it is missing, so the proof of a real copy is that its version
  // rows are there; an empty database would give -1.
  EXPECT_EQ(count(db.get(), "SELECT COUNT(*) FROM schema_version"),
            static_cast<long long>(migration_texts().size()));

  // A directory that does not exist must come back as an error, not as a cancelled or saved
  // status.
  answer = tmp.path() / "missing dir" / "chosen.db";
  r = call_text(host::backup_database_cmd, "{}");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ::testing::HasSubstr("cannot write the backup"));
}

}  // namespace
}  // namespace velmor::testing
