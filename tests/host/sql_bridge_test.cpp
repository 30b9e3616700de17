// The SQL bridge through its commands: connection texts, conversions, SQLite's own failures,
// concurrent writers and bad input.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <boost/json/serialize.hpp>

#include "host/sql_statement_cache.h"
#include "host_fixture.h"

namespace velmor::testing {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

class sql_bridge_test : public host_test {
 protected:
  json::value ok(std::string_view name, const json::value& args) {
    auto r = call(name, args);
    EXPECT_TRUE(r.has_value()) << name << " " << json::serialize(args) << ": "
                               << (r ? "" : r.error());
    return r ? *r : json::value();
  }
  std::string fails(std::string_view name, const json::value& args) {
    auto r = call(name, args);
    EXPECT_FALSE(r.has_value()) << name << " " << json::serialize(args) << " answered "
                                << (r ? json::serialize(*r) : "");
    return r ? std::string() : r.error();
  }
  json::value exec(std::string_view query, json::array values = {}) {
    return ok("plugin:sql|execute",
              json::object{{"db", db}, {"query", query}, {"values", std::move(values)}});
  }
  json::value select(std::string_view query, json::array values = {}) {
    return ok("plugin:sql|select",
              json::object{{"db", db}, {"query", query}, {"values", std::move(values)}});
  }
  std::string exec_fails(std::string_view query, json::array values = {}) {
    return fails("plugin:sql|execute",
                 json::object{{"db", db}, {"query", query}, {"values", std::move(values)}});
  }
  void load() { EXPECT_EQ(ok("plugin:sql|load", json::object{{"db", db}}), json::value(db)); }

  // A batch's statements from (query, values) pairs.
  static json::array statements(
      std::initializer_list<std::pair<std::string_view, json::array>> list) {
    json::array out;
    for (const auto& [query, values] : list)
      out.push_back(json::object{{"query", query}, {"values", values}});
    return out;
  }
  host::command_result batch(json::array list, std::string_view mode = "") {
    json::object args{{"db", db}, {"statements", std::move(list)}};
    if (!mode.empty()) args["mode"] = mode;
    return call("plugin:sql|batch", args);
  }

  std::string db = "sqlite:velmor.db";
};

TEST_F(sql_bridge_test, LoadCreatesMissingDirectoriesAndAnEmptyFile) {
  ASSERT_FALSE(fs::exists(config_dir));
  db = "sqlite:nested/deeper/velmor.db";
  load();
  const fs::path file = config_dir / "nested" / "deeper" / "velmor.db";
  ASSERT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  // Loading the same text again answers the same handle and keeps the data.
  exec("CREATE TABLE t (x)");
  load();
  EXPECT_EQ(select("SELECT count(*) AS n FROM sqlite_master"), json::parse(R"([{"n":1}])"));
}

TEST_F(sql_bridge_test, AbsolutePathReplacesTheConfigurationDirectory) {
  const fs::path file = tmp.path() / "elsewhere" / "abs.db";
  db = "sqlite:" + file.string();
  load();
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_FALSE(fs::exists(config_dir));
}

TEST_F(sql_bridge_test, LoadFailsWithATextWhenTheDirectoryCannotBeCreated) {
  // The configuration directory sits inside a regular file.
  fs::create_directories(config_dir.parent_path().parent_path());
  { std::ofstream(config_dir.parent_path()) << "not a directory"; }
  const std::string error = fails("plugin:sql|load", json::object{{"db", db}});
  EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;
  EXPECT_FALSE(fails("plugin:sql|load", json::object{{"db", "velmor.db"}}).empty())
      << "no scheme separator";
}

TEST_F(sql_bridge_test, BindConversions) {
  load();
  exec("CREATE TABLE v (t TEXT, i INTEGER, r REAL, a)");
  // Each JSON value bound into every kind of column, read back with its storage class.
  struct row {
    json::value bound;
    const char* expected;  // {t, i, r, a} and their typeof()s
  };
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
    exec("DELETE FROM v");
    exec("INSERT INTO v VALUES (?, ?, ?, ?)", json::array{r.bound, r.bound, r.bound, r.bound});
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
  EXPECT_EQ(
      json::serialize(row),
      R"([{"z":2,"big":9007199254740993,"real":2.5E-1,"inf":null,"ninf":null,"blob":[0,255,16],"empty":[],"text":"é","nul":null}])");
  EXPECT_EQ(select("SELECT 1 AS a WHERE 0"), json::array{});
}

TEST_F(sql_bridge_test, ExecuteAnswersRowsAffectedAndLastInsertId) {
  load();
  EXPECT_EQ(exec("CREATE TABLE t (id INTEGER PRIMARY KEY, x)"), json::parse("[0,0]"));
  exec("INSERT INTO t (id, x) VALUES (41, 'a')");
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

  const std::string fk = exec_fails("DELETE FROM billiard_tables WHERE id = ?", {"t1"});
  EXPECT_NE(fk.find("FOREIGN KEY constraint failed"), std::string::npos) << fk;
  EXPECT_EQ(select("SELECT count(*) AS n FROM billiard_tables"), json::parse(R"([{"n":1}])"));

  exec("ALTER TABLE billiard_tables ADD COLUMN light_driver TEXT");
  const std::string dup = exec_fails("ALTER TABLE billiard_tables ADD COLUMN light_driver TEXT");
  EXPECT_NE(dup.find("duplicate column name"), std::string::npos) << dup;

  const std::string syntax = exec_fails("SELEC 1");
  EXPECT_NE(syntax.find("syntax error"), std::string::npos) << syntax;
}

TEST_F(sql_bridge_test, UnknownAndClosedHandlesFail) {
  EXPECT_NE(exec_fails("SELECT 1").find("sqlite:velmor.db"), std::string::npos);
  load();
  exec("SELECT 1");
  EXPECT_EQ(ok("plugin:sql|close", json::object{{"db", db}}), json::value(true));
  EXPECT_FALSE(exec_fails("SELECT 1").empty());
  EXPECT_FALSE(fails("plugin:sql|close", json::object{{"db", db}}).empty());
  load();  // opens again after a close
  exec("SELECT 1");
}

TEST_F(sql_bridge_test, AllStatementsOfATextArePreparedBeforeAnyRuns) {
  load();
  exec("CREATE TABLE t (x)");
  EXPECT_EQ(exec("INSERT INTO t VALUES (?); INSERT INTO t VALUES (?);", {1, 2}),
            json::parse("[2,2]"));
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
    EXPECT_EQ(select("SELECT count(*) AS n FROM t"), json::parse(R"([{"n":0}])"));
  }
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

TEST_F(sql_bridge_test, AtomicBatchIsAllOrNothingAndFailsWithSqlitesText) {
  load();
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT NOT NULL)");
  for (const std::string_view mode : {"", "atomic"}) {
    SCOPED_TRACE(mode);
    const auto failed = batch(statements({{"INSERT INTO t (id, x) VALUES (?, ?)", {1, "a"}},
                                          {"UPDATE t SET x = 'b'", {}},
                                          {"INSERT INTO t (id, x) VALUES (?, ?)", {2, nullptr}},
                                          {"INSERT INTO t (id, x) VALUES (3, 'c')", {}}}),
                              mode);
    ASSERT_FALSE(failed) << json::serialize(*failed);
    EXPECT_EQ(failed.error(), "NOT NULL constraint failed: t.x");
    EXPECT_EQ(select("SELECT count(*) AS n FROM t"), json::parse(R"([{"n":0}])"));
  }
  const auto done = batch(statements({{"INSERT INTO t (id, x) VALUES (?, ?)", {7, "a"}},
                                      {"INSERT INTO t (x) VALUES (?)", {"b"}},
                                      {"UPDATE t SET x = x || '!'", {}},
                                      {"CREATE INDEX t_x ON t (x)", {}}}));
  ASSERT_TRUE(done) << done.error();
  // The CREATE changed no row: its count is not the UPDATE's left over.
  EXPECT_EQ(*done, json::parse(R"([
    {"ok":true,"rowsAffected":1,"lastInsertId":7,"rows":[]},
    {"ok":true,"rowsAffected":1,"lastInsertId":8,"rows":[]},
    {"ok":true,"rowsAffected":2,"lastInsertId":8,"rows":[]},
    {"ok":true,"rowsAffected":0,"lastInsertId":8,"rows":[]}])"));
  EXPECT_EQ(*batch(json::array{}), json::array{});
}

TEST_F(sql_bridge_test, SavepointBatchUndoesOnlyTheFailingStatement) {
  load();
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT)");
  // OR FAIL keeps the rows a failing statement wrote before the conflict; its savepoint must not.
  const auto r = batch(
      statements(
          {{"INSERT INTO t (id, x) VALUES (?, ?)", {1, "kept"}},
           {"INSERT OR FAIL INTO t (id, x) VALUES (10, 'undone'), (11, 'undone'), (1, 'dup')", {}},
           {"INSERT INTO nowhere VALUES (1)", {}},
           {"INSERT INTO t (id, x) VALUES (2, 'kept'); DELETE FROM t", {}},
           {"UPDATE t SET x = ? WHERE id = 1", {"kept too"}}}),
      "savepoints");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->as_array().size(), 5u);
  const json::array& items = r->as_array();
  EXPECT_EQ(items[0], json::parse(R"({"ok":true,"rowsAffected":1,"lastInsertId":1,"rows":[]})"));
  EXPECT_EQ(items[1], json::parse(R"({"ok":false,"error":"UNIQUE constraint failed: t.id"})"));
  EXPECT_EQ(items[2], json::parse(R"({"ok":false,"error":"no such table: nowhere"})"));
  EXPECT_EQ(items[3].at("ok"), false);
  EXPECT_NE(std::string(items[3].at("error").as_string()).find("one SQL statement"),
            std::string::npos);
  EXPECT_EQ(items[4].at("ok"), true);
  EXPECT_EQ(select("SELECT id, x FROM t ORDER BY id"), json::parse(R"([{"id":1,"x":"kept too"}])"));
}

TEST_F(sql_bridge_test, FailedCommitRollsTheBatchBack) {
  load();
  // A deferred foreign key is checked only when the transaction commits.
  exec("CREATE TABLE parent (id TEXT PRIMARY KEY)");
  exec(
      "CREATE TABLE child (id TEXT, parent_id TEXT REFERENCES parent(id) DEFERRABLE INITIALLY "
      "DEFERRED)");
  for (const std::string_view mode : {"atomic", "savepoints"}) {
    SCOPED_TRACE(mode);
    const auto r = batch(statements({{"INSERT INTO parent VALUES ('p')", {}},
                                     {"INSERT INTO child VALUES ('c', 'missing')", {}}}),
                         mode);
    ASSERT_FALSE(r) << json::serialize(*r);
    EXPECT_EQ(r.error(), "FOREIGN KEY constraint failed");
    EXPECT_EQ(select("SELECT (SELECT count(*) FROM parent) + (SELECT count(*) FROM child) AS n"),
              json::parse(R"([{"n":0}])"));
  }
  // Nothing is left open: the next batch and a plain call both work.
  ASSERT_TRUE(batch(statements({{"INSERT INTO parent VALUES ('p')", {}}})));
  exec("INSERT INTO child VALUES ('c', 'p')");
}

TEST_F(sql_bridge_test, BatchReturnsRowsAndReadsItsOwnWrites) {
  load();
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, price REAL)");
  const auto r =
      batch(statements({{"INSERT INTO t (name, price) VALUES (?, ?)", {"Pool 1", 12.5}},
                        {"UPDATE t SET price = price * 2", {}},
                        {"SELECT id, name AS label, price FROM t WHERE name = ?", {"Pool 1"}},
                        {"INSERT INTO t (name) VALUES ('Pool 2') RETURNING id, name", {}},
                        {"SELECT count(*) AS n FROM t", {}}}),
            "savepoints");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json::parse(R"([
    {"ok":true,"rowsAffected":1,"lastInsertId":1,"rows":[]},
    {"ok":true,"rowsAffected":1,"lastInsertId":1,"rows":[]},
    {"ok":true,"rowsAffected":0,"lastInsertId":1,"rows":[{"id":1,"label":"Pool 1","price":2.5E1}]},
    {"ok":true,"rowsAffected":1,"lastInsertId":2,"rows":[{"id":2,"name":"Pool 2"}]},
    {"ok":true,"rowsAffected":0,"lastInsertId":2,"rows":[{"n":2}]}])"));
  // Column order is kept as in select.
  EXPECT_EQ(json::serialize(r->as_array()[2].at("rows")),
            R"([{"id":1,"label":"Pool 1","price":2.5E1}])");
}

TEST_F(sql_bridge_test, BadBatchesAnswerAClearFailureAndWriteNothing) {
  load();
  exec("CREATE TABLE t (x)");
  struct bad {
    const char* args_json;
    const char* contains;
  };
  const bad cases[] = {
      {R"j({"db":"sqlite:velmor.db"})j",
       "invalid args `statements` for command `plugin:sql|batch`: command"},
      {R"j({"db":"sqlite:velmor.db","statements":{"query":"SELECT 1","values":[]}})j",
       "expected a sequence"},
      {R"j({"statements":[]})j", "invalid args `db`"},
      {R"j({"db":"sqlite:other.db","statements":[]})j", "database sqlite:other.db not loaded"},
      {R"j({"db":"sqlite:velmor.db","statements":[{"query":"INSERT INTO t VALUES (1)","values":[]},"SELECT 1"]})j",
       "statement 2 of the batch: expected a map with `query` and `values`"},
      {R"j({"db":"sqlite:velmor.db","statements":[{"values":[]}]})j",
       "statement 1 of the batch: invalid args `query` for command `plugin:sql|batch`: command"},
      {R"j({"db":"sqlite:velmor.db","statements":[{"query":5,"values":[]}]})j",
       "statement 1 of the batch: invalid args `query` for command `plugin:sql|batch`: invalid "
       "type: integer `5`"},
      {R"j({"db":"sqlite:velmor.db","statements":[{"query":"INSERT INTO t VALUES (1)"}]})j",
       "statement 1 of the batch: invalid args `values`"},
      {R"j({"db":"sqlite:velmor.db","statements":[{"query":"INSERT INTO t VALUES (?)","values":7}]})j",
       "invalid type: integer `7`, expected a sequence"},
      {R"j({"db":"sqlite:velmor.db","statements":[{"query":"INSERT INTO t VALUES (1)","values":[]}],"mode":"loose"})j",
       "unknown mode \"loose\""},
      {R"j({"db":"sqlite:velmor.db","statements":[{"query":"INSERT INTO t VALUES (1)","values":[]}],"mode":1})j",
       "invalid args `mode`"},
      // Failures of the SQL itself fail an atomic batch after the first statement wrote its row.
      {R"j({"db":"sqlite:velmor.db","statements":[{"query":"INSERT INTO t VALUES (1)","values":[]},)j"
       R"j({"query":"INSERT INTO t VALUES (2); INSERT INTO t VALUES (3)","values":[]}]})j",
       "must be one SQL statement"},
      {R"j({"db":"sqlite:velmor.db","statements":[{"query":"INSERT INTO t VALUES (1)","values":[]},)j"
       R"j({"query":"  -- nothing\n","values":[]}]})j",
       "holds no statement"},
      {R"j({"db":"sqlite:velmor.db","statements":[{"query":"INSERT INTO t VALUES (1)","values":[]},)j"
       R"j({"query":"INSERT INTO t VALUES (?)","values":[1,2]}]})j",
       "the statement has 1 placeholder(s) but 2 value(s) were given"},
      {R"j({"db":"sqlite:velmor.db","statements":[{"query":"INSERT INTO t VALUES (1)","values":[]},)j"
       R"j({"query":"/* done */ commit","values":[]}]})j",
       "not allowed"},
      {R"j({"db":"sqlite:velmor.db","statements":[{"query":"INSERT INTO t VALUES (1)","values":[]},)j"
       R"j({"query":"SAVEPOINT x","values":[]}]})j",
       "not allowed"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.args_json);
    const auto r = call_text("plugin:sql|batch", c.args_json);
    ASSERT_FALSE(r) << json::serialize(*r);
    EXPECT_NE(r.error().find(c.contains), std::string::npos) << r.error();
    EXPECT_EQ(select("SELECT count(*) AS n FROM t"), json::parse(R"([{"n":0}])"));
  }
  // Transaction statements stay usable outside a batch, and a batch inside an open one is refused.
  exec("BEGIN");
  const auto nested = batch(statements({{"INSERT INTO t VALUES (1)", {}}}));
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().find("within a transaction"), std::string::npos) << nested.error();
  exec("ROLLBACK");
  EXPECT_TRUE(batch(statements({{"INSERT INTO t VALUES (1)", {}}}), "savepoints"));
}

TEST_F(sql_bridge_test, ConcurrentBatchesDoNotInterleave) {
  load();
  exec("CREATE TABLE log (seq INTEGER PRIMARY KEY, tag TEXT)");
  // The second handle is its own connection to the same file: there SQLite's lock, not the
  // connection's mutex, keeps the batches apart.
  const std::string other = "sqlite:" + (config_dir / "velmor.db").string();
  ASSERT_TRUE(call("plugin:sql|load", json::object{{"db", other}}));
  constexpr std::int64_t per_batch = 300;
  const auto make = [&](std::string_view tag) {
    json::array list;
    for (int i = 0; i < per_batch; ++i) {
      list.push_back(json::object{{"query", "INSERT INTO log (tag) VALUES (?)"},
                                  {"values", json::array{tag}}});
    }
    list.push_back(
        json::object{{"query", "SELECT count(*) AS n FROM log"}, {"values", json::array{}}});
    return list;
  };
  for (const std::string& second_db : {db, other}) {
    SCOPED_TRACE(second_db);
    exec("DELETE FROM log");
    std::promise<host::command_result> a_done, b_done, c_done;
    const auto start = [&](std::string_view handle, std::string_view tag,
                           std::promise<host::command_result>& p) {
      router.invoke("plugin:sql|batch", json::object{{"db", handle}, {"statements", make(tag)}},
                    [&p](host::command_result r) { p.set_value(std::move(r)); });
    };
    start(db, "a", a_done);
    start(second_db, "b", b_done);
    start(db, "c", c_done);
    std::vector<std::int64_t> counts;
    for (auto* p : {&a_done, &b_done, &c_done}) {
      const auto r = p->get_future().get();
      ASSERT_TRUE(r) << r.error();
      counts.push_back(r->as_array().back().at("rows").at(0).at("n").as_int64());
    }
    // Each batch saw whole batches before it and its own rows, never part of another.
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, (std::vector<std::int64_t>{per_batch, 2 * per_batch, 3 * per_batch}));
    const json::value runs = select(
        "SELECT tag, count(*) AS n FROM (SELECT tag, seq - row_number() OVER (PARTITION BY tag "
        "ORDER BY seq) AS g "
        "FROM log) GROUP BY tag, g ORDER BY tag");
    EXPECT_EQ(runs,
              json::parse(R"([{"tag":"a","n":300},{"tag":"b","n":300},{"tag":"c","n":300}])"));
  }
}

TEST_F(sql_bridge_test, CachedStatementsKeepTheirTextsApart) {
  load();
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT)");
  exec("INSERT INTO t VALUES (1, 'one')");
  // More distinct texts than the cache holds, twice round, so evicted texts are compiled again.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < host::statement_cache::default_capacity + 6; ++i) {
      const std::string column = "c" + std::to_string(i);
      const std::string text = "SELECT ? AS " + column;
      EXPECT_EQ(select(text, {static_cast<std::int64_t>(i)}),
                (json::array{json::object{{column, i * 1.0}}}));
      const auto r = batch(statements({{text, {"b"}}, {"SELECT ? AS " + column + "x", {"c"}}}));
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->as_array()[0].at("rows"), (json::array{json::object{{column, "b"}}}));
      EXPECT_EQ(r->as_array()[1].at("rows"), (json::array{json::object{{column + "x", "c"}}}));
    }
  }
  // A kept statement follows schema changes, and one that failed runs again cleanly.
  EXPECT_EQ(select("SELECT * FROM t"), json::parse(R"([{"id":1,"x":"one"}])"));
  exec("ALTER TABLE t ADD COLUMN y INTEGER DEFAULT 5");
  EXPECT_EQ(select("SELECT * FROM t"), json::parse(R"([{"id":1,"x":"one","y":5}])"));
  EXPECT_NE(exec_fails("INSERT INTO t (id, x) VALUES (?, ?)", {1, "dup"}).find("UNIQUE"),
            std::string::npos);
  EXPECT_EQ(exec("INSERT INTO t (id, x) VALUES (?, ?)", {2, "two"}), json::parse("[1,2]"));
  // A text of several statements still runs them all, in execute and select alike.
  EXPECT_EQ(exec("UPDATE t SET y = 6; UPDATE t SET y = 7 WHERE id = 2"), json::parse("[3,2]"));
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
  for (const char* value : values) exec("INSERT INTO v VALUES (" + std::string(value) + ")");
  for (const char* query :
       {"SELECT x, typeof(x) AS t FROM v ORDER BY rowid", "SELECT 1 AS a, 2 AS b, 3 AS a",
        "SELECT x AS \"odd \"\"name\"\"\n\" FROM v LIMIT 1", "SELECT x FROM v WHERE 0"}) {
    SCOPED_TRACE(query);
    const auto rows = bridge.select(db, query, {});
    const auto text = bridge.select_text(db, query, {});
    ASSERT_TRUE(rows && text);
    std::error_code ec;
    const json::value parsed = json::parse(*text, ec);
    ASSERT_FALSE(ec) << *text;
    EXPECT_EQ(parsed, json::value(*rows)) << *text;
  }
}

TEST_F(sql_bridge_test, LightCommandsDoNotWaitBehindSqlAndReadsKeepTheirTurn) {
  load();
  exec("CREATE TABLE t (x INTEGER)");
  // A database job that holds the database thread until the test lets it go.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  router.add_database("test_hold", [released](const json::object&) -> host::command_result {
    released.wait();
    return json::value(nullptr);
  });
  std::promise<host::command_result> held, write, read;
  const auto keep = [](std::promise<host::command_result>& p) {
    return [&p](host::command_result r) { p.set_value(std::move(r)); };
  };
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
  EXPECT_TRUE(call_text("billiard_list_serial_ports", "{}"));
  // The read was called after the write, so it waits for it rather than answering at once.
  auto read_reply = read.get_future();
  EXPECT_EQ(read_reply.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(held.get_future().get());
  EXPECT_TRUE(write.get_future().get());
  const auto r = read_reply.get();
  ASSERT_TRUE(r) << r.error();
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
  host::sqlite_db other(raw);
  ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread unlock([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sqlite3_exec(other.get(), "COMMIT", nullptr, nullptr, nullptr);
  });
  EXPECT_EQ(select("SELECT x FROM t"), json::parse(R"([{"x":7}])"));
  unlock.join();
  // Statements that write, or end a transaction, are never run on the quick path, and still work
  // through select.
  EXPECT_EQ(select("INSERT INTO t VALUES (8) RETURNING x"), json::parse(R"([{"x":8}])"));
  EXPECT_EQ(select("SELECT count(*) AS n FROM t"), json::parse(R"([{"n":2}])"));
}

TEST(statement_cache_test, DropsTheLeastRecentlyUsedStatement) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  host::sqlite_db db(raw);
  const auto compile = [&](const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql, -1, &stmt, nullptr), SQLITE_OK);
    return host::sqlite_stmt(stmt);
  };
  host::statement_cache cache(2);
  sqlite3_stmt* a = cache.insert("SELECT 1", compile("SELECT 1"));
  sqlite3_stmt* b = cache.insert("SELECT 2", compile("SELECT 2"));
  EXPECT_EQ(cache.find("SELECT 1"), a);  // now the most recently used
  cache.insert("SELECT 3", compile("SELECT 3"));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.find("SELECT 2"), nullptr);
  EXPECT_EQ(cache.find("SELECT 1"), a);
  EXPECT_NE(cache.find("SELECT 3"), nullptr);
  EXPECT_NE(b, nullptr);
  cache.clear();
  EXPECT_EQ(cache.find("SELECT 1"), nullptr);
  // Every statement was finalised: the connection closes for good.
  EXPECT_EQ(sqlite3_next_stmt(db.get(), nullptr), nullptr);
}

}  // namespace
}  // namespace velmor::testing
