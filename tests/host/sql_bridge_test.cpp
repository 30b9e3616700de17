// The SQL bridge through its commands: connection texts, conversions, SQLite's own failures,
// concurrent writers and bad input.
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "host/sql_statement_cache.h"
#include "sql_fixture.h"

namespace velmor::testing {
namespace {

namespace fs = std::filesystem;

// The columns form ({columns, rows}) made into row objects, the later of two equal names winning.
json::value columns_of(const json::value& reply) {
  // Names and values are matched by position. For the columns a, b, a and the row 1, 2, 3 the
  // second assignment to a replaces the first, which leaves a as 3 and b as 2. A row shorter than
  // the names makes at() throw, so it cannot pass unnoticed.
  json::array rows;
  const json::array& names = reply.at("columns").as_array();
  for (const json::value& values : reply.at("rows").as_array()) {
    json::object row;
    for (std::size_t c = 0; c < names.size(); ++c) {
      row.insert_or_assign(names[c].as_string(), values.as_array().at(c));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST_F(sql_bridge_test, LoadCreatesMissingDirectoriesAndAnEmptyFile) {
  ASSERT_FALSE(fs::exists(config_dir));
  // A relative path is taken from the configuration folder, which does not exist yet either, so
  // three levels have to be created.
  db = "sqlite:nested/deeper/velmor.db";
  load();
  const fs::path file = config_dir / "nested" / "deeper" / "velmor.db";
  ASSERT_TRUE(fs::is_regular_file(file));
  // SQLite writes its header with the first change, so an empty file shows that loading alone
  // stores nothing.
  EXPECT_EQ(fs::file_size(file), 0u);
  // Loading the same text again answers the same handle and keeps the data.
  exec("CREATE TABLE t (x)");
  load();
  // sqlite_master has one row for the table. A second load that started the file afresh would give
  // 0.
  EXPECT_EQ(select("SELECT count(*) AS n FROM sqlite_master"), json::parse(R"([{"n":1}])"));
}

TEST_F(sql_bridge_test, AbsolutePathReplacesTheConfigurationDirectory) {
  const fs::path file = tmp.path() / "elsewhere" / "abs.db";
  db = "sqlite:" + file.string();
  load();
  EXPECT_TRUE(fs::is_regular_file(file));
  // With an absolute path the configuration folder is not needed and must not appear as a side
  // effect.
  EXPECT_FALSE(fs::exists(config_dir));
}

TEST_F(sql_bridge_test, LoadFailsWithATextWhenTheDirectoryCannotBeCreated) {
  // The configuration directory sits inside a regular file.
  fs::create_directories(config_dir.parent_path().parent_path());
  { std::ofstream(config_dir.parent_path()) << "not a directory"; }
  // A folder cannot be created below a regular file, and the system's reason has to reach the
  // caller.
  const std::string error = fails("plugin:sql|load", json::object{{"db", db}});
  EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;
  EXPECT_FALSE(fails("plugin:sql|load", json::object{{"db", "velmor.db"}}).empty())
      << "no scheme separator";
}

TEST_F(sql_bridge_test, BindConversions) {
  load();
  // The last column has no declared type, so it keeps a value just as it was bound. The other
  // three show what SQLite's type affinity makes of the same value.
  exec("CREATE TABLE v (t TEXT, i INTEGER, r REAL, a)");
  // Each JSON value bound into every kind of column, read back with its storage class.
  struct row {
    json::value bound;
    const char* expected;  // {t, i, r, a} and their typeof()s
  };
  // JSON numbers are bound as reals, integers included: 3 stays 3.0 in the untyped column, becomes
  // the text "3.0" under TEXT and turns into the integer 3 under INTEGER, while 1.5 stays a real
  // there. Booleans, arrays and objects are bound as their JSON text, which no numeric column can
  // convert, so they are text everywhere.
  const row rows[] = {
      {3,
       R"({"t":"3.0","i":3,"r":3E0,"a":3E0,"tt":"text","ti":"integer","tr":"real","ta":"real"})"},
      {1.5,
       R"({"t":"1.5","i":1.5,"r":1.5,"a":1.5,"tt":"text","ti":"real","tr":"real","ta":"real"})"},
      {-7,
       R"({"t":"-7.0","i":-7,"r":-7E0,"a":-7E0,"tt":"text","ti":"integer","tr":"real","ta":"real"})"},
      {"3",
       R"({"t":"3","i":3,"r":3E0,"a":"3","tt":"text","ti":"integer","tr":"real","ta":"text"})"},
      {nullptr,
       R"({"t":null,"i":null,"r":null,"a":null,"tt":"null","ti":"null","tr":"null","ta":"null"})"},
      {true,
       R"({"t":"true","i":"true","r":"true","a":"true","tt":"text","ti":"text","tr":"text","ta":"text"})"},
      {json::array{1, "x"},
       R"({"t":"[1,\"x\"]","i":"[1,\"x\"]","r":"[1,\"x\"]","a":"[1,\"x\"]","tt":"text","ti":"text","tr":"text","ta":"text"})"},
      {json::object{{"k", false}},
       R"({"t":"{\"k\":false}","i":"{\"k\":false}","r":"{\"k\":false}","a":"{\"k\":false}","tt":"text","ti":"text","tr":"text","ta":"text"})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(json::serialize(r.bound));
    // One row at a time, so the select below reads only the value of this round.
    exec("DELETE FROM v");
    exec("INSERT INTO v VALUES (?, ?, ?, ?)", json::array{r.bound, r.bound, r.bound, r.bound});
    // The typeof columns tell apart values that could look alike in JSON, such as an integer 3 and
    // a real 3.
    const json::value got = select(
        "SELECT t, i, r, a, typeof(t) AS tt, typeof(i) AS ti, typeof(r) AS tr, typeof(a) AS ta "
        "FROM v");
    EXPECT_EQ(got, json::value(json::array{json::parse(r.expected)}));
  }
}

TEST_F(sql_bridge_test, ResultConversions) {
  load();
  // Column order and aliases are kept; the serialised row shows the order.
  const json::value row = select(
      "SELECT 2 AS z, 9007199254740993 AS big, 0.25 AS real, 9e999 AS inf, -9e999 AS ninf, "
      "x'00ff10' AS blob, x'' AS empty, 'é' AS text, NULL AS nul");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; it would come back ending in 992 if
  // it passed through one. 9e999 overflows to infinity, which JSON cannot spell, so both signs
  // become null. A blob becomes a list of its byte values.
  EXPECT_EQ(
      json::serialize(row),
      R"([{"z":2,"big":9007199254740993,"real":2.5E-1,"inf":null,"ninf":null,"blob":[0,255,16],"empty":[],"text":"é","nul":null}])");
  // No rows give an empty list, not null.
  EXPECT_EQ(select("SELECT 1 AS a WHERE 0"), json::array{});
}

TEST_F(sql_bridge_test, ExecuteAnswersRowsAffectedAndLastInsertId) {
  load();
  // The reply is the pair of rows affected and last insert id; both are 0 on a connection that has
  // inserted nothing.
  EXPECT_EQ(exec("CREATE TABLE t (id INTEGER PRIMARY KEY, x)"), json::parse("[0,0]"));
  exec("INSERT INTO t (id, x) VALUES (41, 'a')");
  // SQLite continues from the highest id, so 41 is followed by 42. The UPDATE after it changes 2
  // rows and leaves 42 standing.
  EXPECT_EQ(exec("INSERT INTO t (x) VALUES (?)", {"b"}), json::parse("[1,42]"));
  EXPECT_EQ(exec("UPDATE t SET x = ?", {"c"}), json::parse("[2,42]"));
}

TEST_F(sql_bridge_test, SqliteMessagesPassThrough) {
  load();
  exec("CREATE TABLE billiard_tables (id TEXT PRIMARY KEY)");
  exec(
      "CREATE TABLE billiard_sessions (id TEXT PRIMARY KEY, table_id TEXT NOT NULL REFERENCES "
      "billiard_tables(id))");
  exec("INSERT INTO billiard_tables (id) VALUES ('t1')");
  exec("INSERT INTO billiard_sessions (id, table_id) VALUES ('s1', 't1')");

  // SQLite does not enforce foreign keys by default, so this failure also shows that the bridge's
  // connection has them switched on.
  const std::string fk = exec_fails("DELETE FROM billiard_tables WHERE id = ?", {"t1"});
  EXPECT_NE(fk.find("FOREIGN KEY constraint failed"), std::string::npos) << fk;
  // The refused DELETE left its row in place.
  EXPECT_EQ(select("SELECT count(*) AS n FROM billiard_tables"), json::parse(R"([{"n":1}])"));

  exec("ALTER TABLE billiard_tables ADD COLUMN light_driver TEXT");
  const std::string dup = exec_fails("ALTER TABLE billiard_tables ADD COLUMN light_driver TEXT");
  EXPECT_NE(dup.find("duplicate column name"), std::string::npos) << dup;

  const std::string syntax = exec_fails("SELEC 1");
  EXPECT_NE(syntax.find("syntax error"), std::string::npos) << syntax;
}

TEST_F(sql_bridge_test, UnknownAndClosedHandlesFail) {
  // Nothing has been loaded yet, and the error has to name the handle that was asked for.
  EXPECT_NE(exec_fails("SELECT 1").find("sqlite:velmor.db"), std::string::npos);
  load();
  exec("SELECT 1");
  EXPECT_EQ(ok("plugin:sql|close", json::object{{"db", db}}), json::value(true));
  // The same query worked just before the close, so the failure is the closed handle's and not the
  // statement's.
  EXPECT_FALSE(exec_fails("SELECT 1").empty());
  EXPECT_FALSE(fails("plugin:sql|close", json::object{{"db", db}}).empty());
  load();  // opens again after a close
  exec("SELECT 1");
}

TEST_F(sql_bridge_test, AllStatementsOfATextArePreparedBeforeAnyRuns) {
  load();
  exec("CREATE TABLE t (x)");
  // The values are shared out in order, 1 to the first INSERT and 2 to the second. The rows
  // affected are added up and the id is that of the last insert, hence [2,2].
  EXPECT_EQ(exec("INSERT INTO t VALUES (?); INSERT INTO t VALUES (?);", {1, 2}),
            json::parse("[2,2]"));
  // The missing table is found while the second statement is compiled. Had the first one run by
  // then, the count below would be 3 and not 2.
  EXPECT_FALSE(exec_fails("INSERT INTO t VALUES (3); INSERT INTO nowhere VALUES (4)").empty());
  EXPECT_EQ(select("SELECT count(*) AS n FROM t"), json::parse(R"([{"n":2}])"));
}

TEST_F(sql_bridge_test, TwoWritersStartedTogetherBothSucceedWithinTheBusyWait) {
  // Two handles to the same file: two connections, so SQLite's file lock decides who waits.
  load();
  exec("CREATE TABLE big (x INTEGER)");
  exec("CREATE TABLE small (x INTEGER)");
  const std::string other = "sqlite:" + (config_dir / "velmor.db").string();
  ASSERT_TRUE(call("plugin:sql|load", json::object{{"db", other}}));

  std::promise<host::command_result> long_done, short_done;
  // A single statement that writes 300000 rows and holds the write lock for a while. Whichever of
  // the two writers comes second must wait for the other and not fail with a busy error.
  router.invoke(
      "plugin:sql|execute",
      json::object{
          {"db", db},
          {"query",
           "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000) "
           "INSERT INTO big SELECT x FROM c"},
          {"values", json::array{}}},
      [&](host::command_result r) { long_done.set_value(std::move(r)); });
  router.invoke(
      "plugin:sql|execute",
      json::object{
          {"db", other}, {"query", "INSERT INTO small VALUES (1)"}, {"values", json::array{}}},
      [&](host::command_result r) { short_done.set_value(std::move(r)); });
  // Both results are fetched before either is asserted, since the callbacks refer to promises that
  // live in this function.
  const auto a = long_done.get_future().get();
  const auto b = short_done.get_future().get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(
      select("SELECT (SELECT count(*) FROM big) AS big, (SELECT count(*) FROM small) AS small"),
      json::parse(R"([{"big":300000,"small":1}])"));
}

TEST_F(sql_bridge_test, BadInputAnswersAFailureAndTheNextCallWorks) {
  load();
  exec("CREATE TABLE t (x)");
  struct bad {
    // The command is named per case and the arguments are raw text, which allows JSON that is cut
    // short or is no object at all.
    const char* command;
    const char* args_json;
  };
  const bad cases[] = {
      {"plugin:sql|execute",
       R"j({"db":"sqlite:velmor.db","query":"INSERT INTO t VALUES (1)","values":[)j"},
      {"plugin:sql|execute", "not json"},
      {"plugin:sql|execute", "[1,2]"},
      {"plugin:sql|execute", R"j("text")j"},
      {"plugin:sql|execute", R"j({"db":"sqlite:velmor.db","query":"","values":[]})j"},
      {"plugin:sql|execute",
       R"j({"db":"sqlite:velmor.db","query":"  -- only a comment\n ;","values":[]})j"},
      {"plugin:sql|select", R"j({"db":"sqlite:velmor.db","query":"SELECT ?, ?","values":[1]})j"},
      {"plugin:sql|execute",
       R"j({"db":"sqlite:velmor.db","query":"INSERT INTO t VALUES (?)","values":[1,2]})j"},
      {"plugin:sql|execute", R"j({"db":"sqlite:velmor.db","query":5,"values":[]})j"},
      {"plugin:sql|execute", R"j({"db":"sqlite:velmor.db","query":"SELECT 1","values":"1"})j"},
      {"plugin:sql|execute", R"j({"db":"sqlite:velmor.db","query":"SELECT 1"})j"},
      {"plugin:sql|select", R"j({"query":"SELECT 1","values":[]})j"},
      {"plugin:sql|load", R"j({"db":null})j"},
      {"plugin:sql|close", R"j({"db":7})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args_json);
    const auto r = call_text(c.command, c.args_json);
    ASSERT_FALSE(r) << json::serialize(*r);
    EXPECT_FALSE(r.error().empty());
    // Shows two things after each bad call: nothing was written, and the handle still answers.
    EXPECT_EQ(select("SELECT count(*) AS n FROM t"), json::parse(R"([{"n":0}])"));
  }
  // The loop only asks for some error text; these calls pin down what it says. A wrong number of
  // values reports how many placeholders there are, and a missing key is named together with the
  // command.
  const std::string placeholders =
      call_text("plugin:sql|select",
                R"j({"db":"sqlite:velmor.db","query":"SELECT ?, ?","values":[1]})j")
          .error();
  EXPECT_NE(placeholders.find("2 placeholder"), std::string::npos) << placeholders;
  const std::string missing =
      call_text("plugin:sql|execute", R"j({"db":"sqlite:velmor.db","query":"SELECT 1"})j").error();
  EXPECT_NE(missing.find("`values`"), std::string::npos) << missing;
  EXPECT_NE(missing.find("`plugin:sql|execute`"), std::string::npos) << missing;
}

TEST_F(sql_bridge_test, CachedStatementsKeepTheirTextsApart) {
  load();
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT)");
  exec("INSERT INTO t VALUES (1, 'one')");
  // More distinct texts than the cache holds, twice round, so evicted texts are compiled again.
  for (int round = 0; round < 2; ++round) {
    // Going past the capacity forces evictions. The second round therefore meets texts that were
    // dropped earlier and must still get the right answers.
    for (std::size_t i = 0; i < host::statement_cache::default_capacity + 6; ++i) {
      const std::string column = "c" + std::to_string(i);
      const std::string text = "SELECT ? AS " + column;
      // The number is bound as a real, so 3 comes back as 3.0; multiplying by 1.0 makes the
      // expected value a real too.
      EXPECT_EQ(select(text, {static_cast<std::int64_t>(i)}),
                (json::array{json::object{{column, i * 1.0}}}));
      // The batch runs the very text that the select has just used, now with a string. A value
      // left over from the earlier binding would show up as the number i.
      const auto r = batch(statements({{text, {"b"}}, {"SELECT ? AS " + column + "x", {"c"}}}));
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->as_array()[0].at("rows"), (json::array{json::object{{column, "b"}}}));
      EXPECT_EQ(r->as_array()[1].at("rows"), (json::array{json::object{{column + "x", "c"}}}));
    }
  }
  // A kept statement follows schema changes, and one that failed runs again cleanly.
  EXPECT_EQ(select("SELECT * FROM t"), json::parse(R"([{"id":1,"x":"one"}])"));
  // Changes the table under a text that has already run. The same SELECT * must now report three
  // columns, so names kept from its first run would be one short.
  exec("ALTER TABLE t ADD COLUMN y INTEGER DEFAULT 5");
  EXPECT_EQ(select("SELECT * FROM t"), json::parse(R"([{"id":1,"x":"one","y":5}])"));
  // A constraint error stops the statement halfway. The next call sends the same text with new
  // values, which works only if the statement was reset before binding.
  EXPECT_NE(exec_fails("INSERT INTO t (id, x) VALUES (?, ?)", {1, "dup"}).find("UNIQUE"),
            std::string::npos);
  EXPECT_EQ(exec("INSERT INTO t (id, x) VALUES (?, ?)", {2, "two"}), json::parse("[1,2]"));
  // A text of several statements still runs them all, in execute and select alike.
  EXPECT_EQ(exec("UPDATE t SET y = 6; UPDATE t SET y = 7 WHERE id = 2"), json::parse("[3,2]"));
  // The rows of both statements are joined in order into one list. In the same way the execute
  // before it adds up its changes, 2 rows and then 1, which makes 3.
  EXPECT_EQ(select("SELECT y FROM t WHERE id = 1; SELECT y FROM t WHERE id = 2"),
            json::parse(R"([{"y":6},{"y":7}])"));
}

TEST_F(sql_bridge_test, SelectTextReadsBackAsTheRows) {
  load();
  exec("CREATE TABLE v (x)");
  // Values whose JSON spelling is easy to get wrong; the page's text must read back as the rows.
  const char* const values[] = {
      "'plain'",
      "''",
      "'quote \" and backslash \\'",
      "char(10, 13, 9, 8, 12)",
      "char(1, 31, 127)",
      "'é ✓ 😀'",
      "0.1",
      "1e300",
      "-0.0",
      "5e-324",
      "1.0",
      "123456789.125",
      "-9223372036854775808",
      "9223372036854775807",
      "x'00ff7f'",
      "NULL",
      "9e999",
  };
  // The values are spliced in as SQL expressions and not bound, because binding a JSON integer
  // would store a real and the two 64-bit limits would lose their exact value.
  for (const char* value : values) exec("INSERT INTO v VALUES (" + std::string(value) + ")");
  // Besides the values themselves, the queries cover a name that occurs twice, a name with quotes
  // and a line break in it, and a result without rows.
  for (const char* query :
       {"SELECT x, typeof(x) AS t FROM v ORDER BY rowid", "SELECT 1 AS a, 2 AS b, 3 AS a",
        "SELECT x AS \"odd \"\"name\"\"\n\" FROM v LIMIT 1", "SELECT x FROM v WHERE 0"}) {
    SCOPED_TRACE(query);
    // The rows come once as JSON values and once as text the bridge writes itself; parsing the
    // text has to lead back to the same values.
    const auto rows = bridge.select(db, query, {});
    const auto text = bridge.select_text(db, query, {});
    ASSERT_TRUE(rows && text);
    // With an error code, parse reports bad text without throwing, so the assertion can print what
    // was written.
    std::error_code ec;
    const json::value parsed = json::parse(*text, ec);
    ASSERT_FALSE(ec) << *text;
    EXPECT_EQ(parsed, json::value(*rows)) << *text;
    // The columns form holds the same names and values; a name that occurs twice keeps its last
    // value once made into rows, as in the row objects.
    const auto columns_text = bridge.select_text(db, query, {}, host::select_shape::columns);
    ASSERT_TRUE(columns_text);
    const json::value columns = json::parse(*columns_text, ec);
    ASSERT_FALSE(ec) << *columns_text;
    // columns_of applies the rule for repeated names, so one comparison serves all the queries.
    EXPECT_EQ(columns_of(columns), json::value(*rows)) << *columns_text;
  }
}

TEST_F(sql_bridge_test, ColumnsFormThroughTheCommandAndItsRefusals) {
  load();
  exec("CREATE TABLE t (id INTEGER, name TEXT)");
  exec("INSERT INTO t VALUES (1, 'one'), (2, 'two')");
  // The shape is a JSON value and not a string, so the refusals below can go through the same
  // arguments with a wrong type.
  const auto columns = [&](std::string_view query, const json::value& shape) {
    return ok(
        "plugin:sql|select",
        json::object{{"db", db}, {"query", query}, {"values", json::array{}}, {"shape", shape}});
  };
  EXPECT_EQ(columns("SELECT id, name FROM t ORDER BY id", "columns"),
            json::parse(R"({"columns":["id","name"],"rows":[[1,"one"],[2,"two"]]})"));
  // Without rows the names are still given, which the row objects cannot do.
  EXPECT_EQ(columns("SELECT id FROM t WHERE 0", "columns"),
            json::parse(R"({"columns":["id"],"rows":[]})"));
  // "objects" and no shape at all are the row objects; so is a text of several statements, whose
  // rows need not share their columns.
  EXPECT_EQ(columns("SELECT id FROM t ORDER BY id", "objects"),
            json::parse(R"([{"id":1},{"id":2}])"));
  EXPECT_EQ(columns("SELECT id FROM t WHERE id = 1; SELECT name FROM t WHERE id = 2", "columns"),
            json::parse(R"([{"id":1},{"name":"two"}])"));
  // An unknown word and two wrong types all get the same text, which lists the accepted shapes.
  for (const json::value& bad : {json::value("rows"), json::value(1), json::value(json::array{})}) {
    const std::string error = fails(
        "plugin:sql|select",
        json::object{{"db", db}, {"query", "SELECT 1"}, {"values", json::array{}}, {"shape", bad}});
    EXPECT_EQ(
        error,
        R"(invalid args `shape` for command `plugin:sql|select`: expected "objects" or "columns")");
  }
}

TEST_F(sql_bridge_test, AReadThatRanOutOfTheQuickPathsTimeGoesStraightToTheDatabaseThread) {
  load();
  const std::string slow =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000) "
      "SELECT count(*) AS n FROM c";
  // One microsecond is far too little for counting 200000 generated rows, so the first try has to
  // give up.
  constexpr std::chrono::microseconds none{1};
  constexpr std::chrono::microseconds plenty = std::chrono::seconds(10);
  EXPECT_FALSE(bridge.try_select_text_now(db, slow, {}, none));
  // Its next calls are not tried here, however much time they are given; other texts are.
  int skipped = 0;
  // The generous time rules out another timeout, so an empty answer here means that the text was
  // not tried. The limit of 100 ends the loop if the quick path never takes the text back.
  while (skipped < 100 && !bridge.try_select_text_now(db, slow, {}, plenty)) {
    ++skipped;
    // Run on each turn to show that the skipping goes by text and not by handle.
    EXPECT_EQ(bridge.try_select_text_now(db, "SELECT 1 AS n", {}, plenty), R"([{"n":1}])");
  }
  // At least two calls in a row must be skipped; a single one would not show that the timeout is
  // remembered for a while.
  EXPECT_GT(skipped, 1);
  EXPECT_LT(skipped, 100) << "the quick path is tried again after a while";
  // The database thread answers it in full meanwhile.
  EXPECT_EQ(select(slow), json::parse(R"([{"n":200000}])"));
}

TEST_F(sql_bridge_test, LightCommandsDoNotWaitBehindSqlAndReadsKeepTheirTurn) {
  load();
  exec("CREATE TABLE t (x INTEGER)");
  // A database job that holds the database thread until the test lets it go.
  std::promise<void> release;
  // A shared future can be copied, so the job, itself a copyable lambda, can carry its own; a
  // plain future could only be moved.
  std::shared_future<void> released = release.get_future().share();
  router.add_database("test_hold", [released](const json::object&) -> host::command_result {
    released.wait();
    return json::value(nullptr);
  });
  std::promise<host::command_result> held, write, read;
  // Makes a callback that passes the reply to the given promise. It holds a reference, so the
  // promises are declared before the calls and outlive the waits below.
  const auto keep = [](std::promise<host::command_result>& p) {
    return [&p](host::command_result r) { p.set_value(std::move(r)); };
  };
  // The order of these three calls matters: the hold blocks the database thread first, the write
  // queues behind it, and the read comes last.
  router.invoke("test_hold", json::object{}, keep(held));
  router.invoke(
      "plugin:sql|execute",
      json::object{{"db", db}, {"query", "INSERT INTO t VALUES (1)"}, {"values", json::array{}}},
      keep(write));
  router.invoke(
      "plugin:sql|select",
      json::object{{"db", db}, {"query", "SELECT count(*) AS n FROM t"}, {"values", json::array{}}},
      keep(read));
  // The light commands and the immediate ones answer while SQL waits.
  EXPECT_TRUE(call_text("billiard_toggle_light", R"({"driver":"","config":"{}","on":true})"));
  // call_text returns with the reply in hand. Getting one while the hold is still in place shows
  // that these commands do not queue behind the database job.
  EXPECT_TRUE(call_text("billiard_list_serial_ports", "{}"));
  // The read was called after the write, so it waits for it rather than answering at once.
  auto read_reply = read.get_future();
  // Still pending after 50 ms: had the read overtaken the write, it would have answered by now
  // with a count of 0.
  EXPECT_EQ(read_reply.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Must come before the waits below; the held job cannot finish earlier, so get() would block for
  // good.
  release.set_value();
  EXPECT_TRUE(held.get_future().get());
  EXPECT_TRUE(write.get_future().get());
  const auto r = read_reply.get();
  ASSERT_TRUE(r) << r.error();
  // The count of 1 shows that the read ran after the INSERT called before it.
  EXPECT_EQ(*r, json::parse(R"([{"n":1}])"));
}

TEST_F(sql_bridge_test, ReadsTooLongOrLockedForTheQuickPathStillAnswerInFull) {
  load();
  // Far longer than a read answered on the receiving thread may take.
  EXPECT_EQ(
      select("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000) "
             "SELECT count(*) AS n, sum(x) AS s FROM c"),
      json::parse(R"([{"n":300000,"s":45000150000}])"));
  exec("CREATE TABLE t (x INTEGER)");
  exec("INSERT INTO t VALUES (7)");
  // Another connection holds the file's lock for a moment: the read waits its turn within the busy
  // wait instead of failing at once.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((config_dir / "velmor.db").c_str(), &raw), SQLITE_OK);
  sqlite_db other(raw);
  // The lock is taken before the read starts, so the read is sure to meet it.
  ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Released from another thread because select blocks this one until it has its answer.
  std::thread unlock([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sqlite3_exec(other.get(), "COMMIT", nullptr, nullptr, nullptr);
  });
  EXPECT_EQ(select("SELECT x FROM t"), json::parse(R"([{"x":7}])"));
  // Joined before the function ends: the thread uses the connection by reference, and destroying a
  // thread that is still joinable ends the program.
  unlock.join();
  // Statements that write, or end a transaction, are never run on the quick path, and still work
  // through select.
  EXPECT_EQ(select("INSERT INTO t VALUES (8) RETURNING x"), json::parse(R"([{"x":8}])"));
  // The rows 7 and 8 make 2. A statement tried on the quick path and then run again would have
  // written 8 twice and given 3.
  EXPECT_EQ(select("SELECT count(*) AS n FROM t"), json::parse(R"([{"n":2}])"));
}

TEST(statement_cache_test, DropsTheLeastRecentlyUsedStatement) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  sqlite_db db(raw);
  // The compiled statement is returned in an owning wrapper, which insert takes over; the cache
  // then hands out plain pointers to what it keeps.
  const auto compile = [&](const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql, -1, &stmt, nullptr), SQLITE_OK);
    return sqlite_stmt(stmt);
  };
  // With room for two, the third insert has to drop one.
  host::statement_cache cache(2);
  sqlite3_stmt* a = cache.insert("SELECT 1", compile("SELECT 1"));
  sqlite3_stmt* b = cache.insert("SELECT 2", compile("SELECT 2"));
  // Looking a statement up counts as using it. This makes "SELECT 2" the oldest, although "SELECT
  // 1" was inserted first.
  EXPECT_EQ(cache.find("SELECT 1"), a);  // now the most recently used
  cache.insert("SELECT 3", compile("SELECT 3"));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.find("SELECT 2"), nullptr);
  EXPECT_EQ(cache.find("SELECT 1"), a);
  EXPECT_NE(cache.find("SELECT 3"), nullptr);
  // b is only compared with null. The statement it pointed to was dropped by the third insert, so
  // the pointer must not be used any more.
  EXPECT_NE(b, nullptr);
  // Clearing has to finalise the statements and not merely forget them, which the check on the
  // connection below confirms.
  cache.clear();
  EXPECT_EQ(cache.find("SELECT 1"), nullptr);
  // Every statement was finalised: the connection closes for good.
  EXPECT_EQ(sqlite3_next_stmt(db.get(), nullptr), nullptr);
}

}  // namespace
}  // namespace velmor::testing
