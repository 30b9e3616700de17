// A damaged hall database: the outbox rows read back out of it, the bridge telling damage apart
// from a full disk or a read-only file, the opening that refuses a damaged file, moving it aside,
// the restore of a backup from the running program, and the terminal's check.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include <gmock/gmock.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "common/sqlite_handle.h"
#include "host/backup.h"
#include "host/cli.h"
#include "host/db_check.h"
#include "host/db_damage_commands.h"
#include "host/db_salvage.h"
#include "host_fixture.h"

namespace velmor::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Binary mode keeps the bytes exact for the comparisons below. A file that cannot be opened reads
// as an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole content. The stream closes on return, so the bytes are written out before the
// next step opens the file.
void write_all(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Takes the SQL from the application's own TypeScript source, so the test schema follows the real
// one instead of a copy. Without VELMOR_SOURCE_DIR the path is relative to the current directory.
std::vector<std::string> migration_texts() {
  const char* source = std::getenv("VELMOR_SOURCE_DIR");
  const fs::path file = fs::path(source != nullptr ? source : ".") / "ui/store/migrations.ts";
  const std::string text = read_all(file);
  std::vector<std::string> out;
  // Group 1 is the SQL between the backticks. The negated class also matches line breaks, so one
  // block may span many lines, and it stops at the next backtick.
  const std::regex block(R"(const V\d+_\w+ = `([^`]*)`;)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), block);
       it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1].str());
  }
  // The texts keep their order in the source, which is the order in which make_hall runs them.
  return out;
}

// Creates the file when it is missing, but not its directory. Synchronous writes are turned off
// for speed, since these files need not survive a power cut.
sqlite_db open(const fs::path& file) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite_db db(raw);
  sqlite3_exec(db.get(), "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
  return db;
}

// The ASSERT returns from this helper only; the calling test records the failure but carries on.
void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // The message is copied before sqlite3_free releases SQLite's buffer.
  const std::string message = err != nullptr ? err : "";
  sqlite3_free(err);
  ASSERT_EQ(rc, SQLITE_OK) << message << "\n" << sql;
}

// Returns the first column of the first row, or -1 when the statement does not compile or gives no
// row.
long long number(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return -1;
  sqlite_stmt stmt(raw);
  return sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_int64(stmt.get(), 0) : -1;
}

// The field order matters, as as_row and outbox both fill this struct by position. The defaulted
// comparison covers every field, so one altered byte in a payload makes two rows differ.
struct outbox_row {
  std::int64_t seq;
  std::string op_id, entity, entity_id, operation, payload, client_ts;
  bool operator==(const outbox_row&) const = default;
};

outbox_row as_row(const host::salvaged_operation& op) {
  return {op.seq, op.op_id, op.entity, op.entity_id, op.operation, op.payload, op.client_ts};
}

// Reads the table through SQLite itself, which gives the reference that salvaged rows are compared
// with. The columns must not be NULL, because a null text pointer cannot become a std::string.
std::vector<outbox_row> outbox(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT seq, op_id, entity, entity_id, operation, payload, client_ts FROM "
                     "sync_outbox ORDER BY seq",
                     -1, &raw, nullptr);
  sqlite_stmt stmt(raw);
  std::vector<outbox_row> rows;
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    auto text = [&](int c) {
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), c)));
    };
    rows.push_back({sqlite3_column_int64(stmt.get(), 0), text(1), text(2), text(3), text(4),
                    text(5), text(6)});
  }
  return rows;
}

// A hall with games and a long outbox: 400 operations, one in twenty with a payload longer than a
// page (its row continues on overflow pages), the first 150 then sent (removed) as a push does.
// Secure deletion is off so the sent rows' bytes stay in the file: the reader must not offer them.
struct hall_file {
  // In seq order, as read after the sent rows were removed.
  std::vector<outbox_row> unsent;
  std::set<std::string> sent_ids;
  std::uint32_t page_size = 0;
};

// Builds the file in steps that must keep their order: schema, rows, a note of the ids about to
// go, the delete, then the reading of what is left. The parent directory must already exist.
hall_file make_hall(const fs::path& file) {
  hall_file out;
  auto db = open(file);
  exec(db.get(), "PRAGMA secure_delete = OFF");
  exec(db.get(), "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY)");
  for (const auto& text : migration_texts()) exec(db.get(), text);
  // A single transaction for all 800 inserts avoids a commit for each one.
  exec(db.get(), "BEGIN");
  // The number is added to 100000000000 so that the last group of the id always has twelve digits:
  // n = 1 gives 100000000001. Row 20 gets the long note, and row 7 is the first "delete".
  for (int n = 1; n <= 400; ++n) {
    const std::string id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + n);
    const std::string note = n % 20 == 0 ? std::string(6000, 'x') : "game " + std::to_string(n);
    exec(db.get(),
         "INSERT INTO billiard_tables (id, business_id, name, created_at, updated_at) VALUES ('t" +
             std::to_string(n) +
             "', 'b1', 'Table', '2026-01-01T00:00:00.000Z', "
             "'2026-01-01T00:00:00.000Z')");
    // No seq is given, so the table numbers the rows itself, and the cut at 150 below relies on
    // that numbering. The seconds run from 10 to 59, so they always have two digits.
    exec(db.get(),
         "INSERT INTO sync_outbox (op_id, entity, entity_id, operation, payload, client_ts) VALUES "
         "('op-" +
             id + "', 'billiard_sessions', '" + id + "', '" + (n % 7 == 0 ? "delete" : "upsert") +
             R"(', '{"id":")" + id + R"(","note":")" + note + R"("}', '2026-01-01T00:00:)" +
             std::to_string(10 + n % 50) + ".000Z')");
  }
  exec(db.get(), "COMMIT");
  // The ids have to be collected before the delete, since afterwards SQLite no longer returns
  // these rows.
  for (const auto& row : outbox(db.get())) {
    if (row.seq <= 150) out.sent_ids.insert(row.op_id);
  }
  exec(db.get(), "DELETE FROM sync_outbox WHERE seq <= 150");
  out.unsent = outbox(db.get());
  out.page_size = static_cast<std::uint32_t>(number(db.get(), "PRAGMA page_size"));
  return out;
}

// Looks the page up through a separate connection, so it has to be called while the file's schema
// can still be read. SQLite numbers its pages from 1.
std::uint32_t root_page(const fs::path& file, const std::string& table) {
  auto db = open(file);
  return static_cast<std::uint32_t>(
      number(db.get(), "SELECT rootpage FROM sqlite_schema WHERE name = '" + table + "'"));
}

// Takes the bytes by value, so the caller's good copy stays whole for the next case. With a page
// size of 4096, page 3 covers offsets 8192 to 12287.
std::string zero_page(std::string bytes, std::uint32_t page, std::uint32_t page_size) {
  const auto at = static_cast<std::ptrdiff_t>(page - 1) * static_cast<std::ptrdiff_t>(page_size);
  std::fill_n(bytes.begin() + at, page_size, '\0');
  return bytes;
}

// Hands the reader bytes in memory, so a damaged variant need not be written to disk. The order of
// the report is kept, because the tests check it.
std::vector<outbox_row> salvaged(std::string_view bytes) {
  const auto report = host::salvage_outbox(
      std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  std::vector<outbox_row> rows;
  for (const auto& op : report.operations) rows.push_back(as_row(op));
  return rows;
}

// Adds the damage commands to the host fixture, with a scripted answer in place of a file dialog.
class db_damage_test : public host_test {
 protected:
  db_damage_test() : database(host::hall_database_path(config_dir)) {
    fs::create_directories(config_dir);
    // The chooser captures this and reads choice when it is called, so a test can change the
    // answer between calls.
    host::add_database_damage_commands(
        router, bridge, [this](std::string_view, std::string_view) { return choice; });
  }
  const fs::path database;
  // What the scripted chooser answers.
  std::optional<fs::path> choice;
};

// Damages one good file in several ways and compares what the reader returns with the rows SQLite
// gave beforehand. Rows may be missing where the damage hit them, but none may be altered,
// invented or offered twice.
TEST_F(db_damage_test, SalvageOffersExactlyTheUnsentOperationsThatStillRead) {
  const hall_file hall = make_hall(database);
  // 400 operations less the 150 sent ones.
  ASSERT_EQ(hall.unsent.size(), 250u);
  const std::string good = read_all(database);
  const std::uint32_t size = hall.page_size;
  // Page numbers are looked up in the intact file, before any damage is applied.
  const std::uint32_t outbox_root = root_page(database, "sync_outbox");
  // With the outbox on many pages, damage to a few of them still leaves rows that can be read.
  ASSERT_GT(good.size() / size, 20u) << "the outbox should span many pages";

  struct damage {
    const char* what;
    std::string bytes;
    // True demands every unsent row; false demands some of them but not all.
    bool all_unsent_read;
  };
  const damage cases[] = {
      {"intact", good, true},
      // The b-tree's root is gone; its leaves still hold every row.
      {"the outbox's root page zeroed", zero_page(good, outbox_root, size), true},
      {"a hall table's root page zeroed",
       zero_page(good, root_page(database, "billiard_tables"), size), true},
      // Without the header the page size is found by trying; secure deletion was off, so only the
      // free list (unknown now) stood between the reader and the sent rows: see below.
      {"the first page zeroed", zero_page(good, 1, size), true},
      {"cut to half its length", good.substr(0, good.size() / 2), false},
      {"cut inside a page", good.substr(0, good.size() / 2 + 1000), false},
      {"an outbox leaf page overwritten with noise",
       [&] {
         // The search runs over the untouched original while the noise goes into this copy, so
         // overwriting one page cannot hide a later match.
         std::string b = good;
         // The fixed seed gives the same noise on every run.
         std::mt19937 noise(7);
         // Every page holding the row: balancing leaves stale copies of cells in pages' free space.
         for (std::size_t found = good.find(hall.unsent[100].op_id); found != std::string::npos;
              found = good.find(hall.unsent[100].op_id, found + 1)) {
           // Integer division rounds down to the start of the page: with 4096-byte pages, offset
           // 10000 becomes 2 * 4096 = 8192.
           const std::size_t at = found / size * size;
           for (std::size_t i = at; i < at + size; ++i) b[i] = static_cast<char>(noise());
         }
         return b;
       }(),
       false},
  };
  // Looked up by id, since a damaged file may return only part of the rows.
  std::map<std::string, outbox_row> unsent_by_id;
  for (const auto& row : hall.unsent) unsent_by_id.emplace(row.op_id, row);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto rows = salvaged(c.bytes);
    std::set<std::string> ids;
    for (const auto& row : rows) {
      // The insert reports false when the id was seen before, which catches one row being read
      // from two places.
      EXPECT_TRUE(ids.insert(row.op_id).second) << "offered twice: " << row.op_id;
      // Only this case may return sent rows. They skip the comparison below, but have already
      // passed the duplicate check.
      if (c.what == std::string("the first page zeroed") && hall.sent_ids.contains(row.op_id))
        continue;
      const auto it = unsent_by_id.find(row.op_id);
      // Stops before the next line would dereference the end iterator.
      ASSERT_NE(it, unsent_by_id.end()) << "not an unsent operation: " << row.op_id;
      EXPECT_EQ(row, it->second) << "read back differently: " << row.op_id;
    }
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(),
                               [](const auto& a, const auto& b) { return a.seq < b.seq; }));
    if (c.all_unsent_read) {
      for (const auto& row : hall.unsent) EXPECT_TRUE(ids.contains(row.op_id)) << row.op_id;
    } else {
      // The lower bound rejects a reader that gives up at the first damage. The upper bound
      // confirms that the damage really cost some rows.
      EXPECT_GT(rows.size(), 0u);
      EXPECT_LT(rows.size(), hall.unsent.size());
    }
  }
  // With the header intact the free list is known, and no sent row comes back from it.
  for (const auto& row : salvaged(good)) EXPECT_FALSE(hall.sent_ids.contains(row.op_id));
}

// Applies 300 rounds of random damage and checks only what must hold for any row offered: a known
// operation and a payload that is a JSON object. The fixed seed makes a failing round repeatable.
TEST_F(db_damage_test, SalvageSurvivesAnyDamageWithoutCrashingOrOfferingMalformedRows) {
  make_hall(database);
  const std::string good = read_all(database);
  std::mt19937 random(1234);
  for (int round = 0; round < 300; ++round) {
    std::string bytes = good;
    // Between 1 and 40 damaged stretches, each 1 to 600 bytes long and free to overlap.
    const int hits = 1 + static_cast<int>(random() % 40);
    for (int h = 0; h < hits; ++h) {
      const std::size_t at = random() % bytes.size();
      const std::size_t length = 1 + random() % 600;
      // The upper bound keeps a stretch that starts near the end inside the buffer.
      for (std::size_t i = at; i < std::min(bytes.size(), at + length); ++i)
        bytes[i] = static_cast<char>(random());
    }
    // Every fifth round, 60 in all, is also cut to a random shorter length, which may be zero.
    if (round % 5 == 0) bytes.resize(random() % bytes.size());
    for (const auto& row : salvaged(bytes)) {
      EXPECT_TRUE(row.operation == "upsert" || row.operation == "delete");
      std::error_code ec;
      boost::system::error_code jec;
      // With an error code, a failed parse returns a null value, so this one check covers both
      // broken JSON and JSON that is not an object.
      EXPECT_TRUE(json::parse(row.payload, jec).is_object()) << row.payload;
    }
  }
  // Two inputs shorter than SQLite's 100-byte header: nothing at all, and the 15 letters that open
  // the header without their closing zero byte. Both must give an empty list.
  EXPECT_TRUE(salvaged("").empty());
  EXPECT_TRUE(salvaged("SQLite format 3").empty());
}

// The bridge's failure texts: damage carries the marker and its code, other failures stay SQLite's
// own words.
TEST_F(db_damage_test, BridgeMarksDamageButNotAFullDiskAReadOnlyFileOrAConstraint) {
  const std::string db = "sqlite:velmor.db";
  auto good = make_hall(database);
  ASSERT_TRUE(bridge.load(db));
  const json::array none;
  // True when the text does not contain the damage marker.
  auto plain = [](const std::string& text) {
    return text.find(host::damage_marker) == std::string::npos;
  };

  // A constraint: SQLite's text, unchanged.
  auto fk =
      bridge.execute(db,
                     "INSERT INTO billiard_sessions (id, business_id, table_id, started_at, "
                     "rate_per_hour, created_at, updated_at) VALUES ('s', 'b', 'nope', 'x', 0, "
                     "'x', 'x')",
                     none);
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error(), "FOREIGN KEY constraint failed");

  // A full disk, as the file reaching its page limit makes it.
  ASSERT_TRUE(bridge.execute(db, "PRAGMA max_page_count = 1", none).has_value());
  auto full = bridge.execute(db, "INSERT INTO sync_meta (key, value) VALUES ('k', ?)",
                             json::array{std::string(200000, 'v')});
  ASSERT_FALSE(full);
  EXPECT_THAT(full.error(), HasSubstr("full"));
  EXPECT_TRUE(plain(full.error())) << full.error();
  ASSERT_TRUE(bridge.close(std::string_view(db)));

  // A database that cannot be written (the tests may run as root, for whom no file is read-only).
  ASSERT_TRUE(bridge.load(db));
  // query_only makes SQLite refuse writes on this connection with its read-only error, whatever
  // the file's permissions are.
  ASSERT_TRUE(bridge.execute(db, "PRAGMA query_only = 1", none).has_value());
  auto readonly = bridge.execute(db, "DELETE FROM sync_outbox", none);
  ASSERT_FALSE(readonly);
  EXPECT_THAT(readonly.error(), HasSubstr("readonly"));
  EXPECT_TRUE(plain(readonly.error())) << readonly.error();
  ASSERT_TRUE(bridge.close(std::string_view(db)));

  // A table page destroyed while the program runs: the next write through it fails as damage.
  ASSERT_TRUE(bridge.load(db));
  // Looked up before the page is destroyed, through a connection separate from the bridge's.
  const std::uint32_t root = root_page(database, "billiard_tables");
  {
    // Opening for both input and output overwrites in place without truncating. The enclosing
    // block closes the stream, so the bytes have reached the file before the UPDATE runs.
    std::fstream f(database, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(root - 1) * good.page_size);
    const std::string zeros(good.page_size, '\0');
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    // As another writer would: a new change counter makes the connection read the file again.
    f.seekp(24);
    const char counter[4] = {0x7f, 0x7f, 0x7f, 0x7f};
    f.write(counter, 4);
  }
  auto broken = bridge.execute(db, "UPDATE billiard_tables SET name = 'x' WHERE id = 't1'", none);
  ASSERT_FALSE(broken);
  // 11 is SQLite's SQLITE_CORRUPT; the code follows the marker directly.
  EXPECT_THAT(broken.error(), HasSubstr(std::string(host::damage_marker) + "11"));
}

// Each damaged file must be refused, left unloaded and left unchanged. The file from the last case
// then stays on disk for the set-aside half of the test.
TEST_F(db_damage_test, OpeningRefusesADamagedFileAndSettingItAsideStartsAFreshOne) {
  const std::string db = "sqlite:velmor.db";
  auto hall = make_hall(database);
  const std::string good = read_all(database);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"cut to half", good.substr(0, good.size() / 2)},
      {"a table's root page zeroed",
       zero_page(good, root_page(database, "billiard_sessions") + 0, hall.page_size)},
      {"a garbage header", std::string(100, 'g') + good.substr(100)},
  };
  // billiard_sessions is empty, its root a lone leaf: zeroing it must still be found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_all(database, c.bytes);
    auto loaded = bridge.load(db);
    ASSERT_FALSE(loaded);
    // The marker has to be in the error of the load itself, not just in that of a later query.
    EXPECT_THAT(loaded.error(), HasSubstr(host::damage_marker));
    // Not remembered: nothing of the page runs on the broken file.
    auto after = bridge.select(db, "SELECT 1", json::array{});
    ASSERT_FALSE(after);
    EXPECT_THAT(after.error(), HasSubstr("not loaded"));
    EXPECT_EQ(read_all(database), c.bytes) << "the opening changed the damaged file";

    // The check is also run directly. It must return a report, as damage is a finding and not a
    // failure of the check, and that report must not be ok.
    auto report = host::check_file(database, host::check_depth::full);
    ASSERT_TRUE(report) << report.error();
    EXPECT_FALSE(report->ok());
  }

  // Set aside: renamed beside itself, byte for byte; the next load makes a new, intact file.
  auto moved = call(host::set_aside_cmd, json::object{{"db", db}});
  ASSERT_TRUE(moved) << moved.error();
  const fs::path aside = std::string(moved->at("movedTo").as_string());
  // The damaged file stays in its own directory.
  EXPECT_EQ(aside.parent_path(), database.parent_path());
  EXPECT_THAT(aside.filename().string(), ::testing::StartsWith("velmor.db.damaged-"));
  // The loop wrote its cases in order, so the third one is the file that was moved.
  EXPECT_EQ(read_all(aside), cases[2].bytes);
  ASSERT_TRUE(bridge.load(db));
  // A count of zero shows that the load created an empty database and did not build the schema
  // itself.
  auto fresh = bridge.select(db, "SELECT count(*) AS n FROM sqlite_schema", json::array{});
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(json::serialize(*fresh), R"([{"n":0}])");
  // A second damage the same second gets a name of its own; the first stays.
  write_all(database, "junk");
  // The bridge still has the fresh file loaded at this point, so this call also covers setting
  // aside a database that is open.
  auto again = call(host::set_aside_cmd, json::object{{"db", db}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->at("movedTo").as_string(), moved->at("movedTo").as_string());
  EXPECT_TRUE(fs::exists(aside));
}

// Zeroes the outbox's root page, so the rows have to be found on the leaf pages, and reads them
// through the command that the page would call.
TEST_F(db_damage_test, SalvageCommandReadsTheFileWithoutChangingIt) {
  auto hall = make_hall(database);
  const std::string bytes =
      zero_page(read_all(database), root_page(database, "sync_outbox"), hall.page_size);
  write_all(database, bytes);
  auto r = call(host::salvage_cmd, json::object{{"db", "sqlite:velmor.db"}});
  ASSERT_TRUE(r) << r.error();
  const auto& ops = r->at("operations").as_array();
  // Must hold before front() is used below, since that needs at least one element.
  ASSERT_EQ(ops.size(), hall.unsent.size());
  const auto& first = ops.front().as_object();
  EXPECT_EQ(first.at("opId").as_string(), hall.unsent.front().op_id);
  // Rows come in seq order, so the first is the lowest one left after the delete.
  EXPECT_EQ(first.at("seq").as_int64(), hall.unsent.front().seq);
  EXPECT_EQ(first.at("payload").as_string(), hall.unsent.front().payload);
  EXPECT_EQ(r->at("file").as_string(), database.string());
  EXPECT_EQ(read_all(database), bytes);
  // No file: nothing to offer.
  fs::remove(database);
  // A missing file is a success with an empty list, not a failure text.
  auto none = call(host::salvage_cmd, json::object{{"db", "sqlite:velmor.db"}});
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->at("operations").as_array().empty());
}

// The three attempts share one damaged file. The cancelled and the refused one must leave it in
// place, because the last one checks that the same bytes were set aside.
TEST_F(db_damage_test, RestoreFromTheRunningProgramChecksFirstThenSetsTheDamageAside) {
  const std::string db = "sqlite:velmor.db";
  const fs::path backup = tmp.path() / "backup.db";
  // The backup is a complete hall with 250 unsent operations of its own, which explains the
  // dropped count expected below.
  make_hall(backup);
  const fs::path junk = tmp.path() / "junk.db";
  // Long enough to hold a database header, but without SQLite's opening text.
  write_all(junk, std::string(8192, 'j'));
  const std::string damaged = "damaged bytes";
  write_all(database, damaged);

  // The choice is stored before the call, because the chooser reads it while the command runs.
  auto restore = [&](std::optional<fs::path> chosen) {
    choice = std::move(chosen);
    return call(host::restore_backup_cmd, json::object{{"db", db}});
  };

  // Choosing no file is an ordinary answer with a status, not an error.
  auto cancelled = restore(std::nullopt);
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(cancelled->at("status").as_string(), "cancelled");

  // A file that is no backup is refused; the damaged file stays where it was.
  auto refused = restore(junk);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("not an SQLite database"));
  EXPECT_EQ(read_all(database), damaged);

  auto restored = restore(backup);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->at("status").as_string(), "restored");
  // The restore drops the outbox rows that came with the backup and reports how many there were:
  // 400 less 150.
  EXPECT_EQ(restored->at("droppedOperations").as_int64(), 250);
  const fs::path aside = std::string(restored->at("movedTo").as_string());
  EXPECT_EQ(read_all(aside), damaged);
  ASSERT_TRUE(bridge.load(db));
  // The 400 tables come from the backup, which shows that the restored file is the one now loaded.
  auto tables = bridge.select(db, "SELECT count(*) AS n FROM billiard_tables", json::array{});
  ASSERT_TRUE(tables) << tables.error();
  EXPECT_EQ(json::serialize(*tables), R"([{"n":400}])");
}

// Runs the terminal's check on four files. Status 0 means intact, 1 damaged or missing, and 2
// wrong usage.
TEST_F(db_damage_test, CheckCommandSaysWhatItFound) {
  auto hall = make_hall(database);
  const std::string good = read_all(database);
  const fs::path broken = tmp.path() / "broken.db";
  // Only the outbox's root is lost, so the check can still count all 250 unsent changes.
  write_all(broken, zero_page(good, root_page(database, "sync_outbox"), hall.page_size));
  const fs::path cut = tmp.path() / "cut.db";
  // The first page survives the cut, and its header still records the full number of pages. The
  // check can therefore name the original length.
  write_all(cut, good.substr(0, good.size() / 2));
  struct {
    std::string file;
    int status;
    std::string says;
  } const cases[] = {
      {database.string(), 0, "intact"},
      {broken.string(), 1, "250 change(s) not yet sent"},
      {cut.string(), 1, "its header says " + std::to_string(good.size())},
      {(tmp.path() / "missing.db").string(), 1, "there is no database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::ostringstream out;
    std::ostringstream err;
    const std::string_view args[] = {"check", c.file};
    EXPECT_EQ(host::run_cli(args, out, err), c.status);
    // Both streams are joined, so the test does not fix which of them carries the message.
    EXPECT_THAT(out.str() + err.str(), HasSubstr(c.says));
  }
  std::ostringstream out;
  std::ostringstream err;
  // Two file names are one too many, so the usage status is expected.
  const std::string_view usage[] = {"check", "a", "b"};
  EXPECT_EQ(host::run_cli(usage, out, err), 2);
}

}  // namespace
}  // namespace velmor::testing
