// The SQL bridge through its commands: connection texts, conversions, SQLite's own failures,
// concurrent writers and bad input.
#include <fstream>

#include <boost/json/serialize.hpp>

#include "host_fixture.h"

namespace velmor::testing {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

class sql_bridge_test : public host_test {
 protected:
  json::value ok(std::string_view name, const json::value& args) {
    auto r = call(name, args);
    EXPECT_TRUE(r.has_value()) << name << " " << json::serialize(args) << ": " << (r ? "" : r.error());
    return r ? *r : json::value();
  }
  std::string fails(std::string_view name, const json::value& args) {
    auto r = call(name, args);
    EXPECT_FALSE(r.has_value()) << name << " " << json::serialize(args) << " answered " << (r ? json::serialize(*r) : "");
    return r ? std::string() : r.error();
  }
  json::value exec(std::string_view query, json::array values = {}) {
    return ok("plugin:sql|execute", json::object{{"db", db}, {"query", query}, {"values", std::move(values)}});
  }
  json::value select(std::string_view query, json::array values = {}) {
    return ok("plugin:sql|select", json::object{{"db", db}, {"query", query}, {"values", std::move(values)}});
  }
  std::string exec_fails(std::string_view query, json::array values = {}) {
    return fails("plugin:sql|execute", json::object{{"db", db}, {"query", query}, {"values", std::move(values)}});
  }
  void load() { EXPECT_EQ(ok("plugin:sql|load", json::object{{"db", db}}), json::value(db)); }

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
  EXPECT_FALSE(fails("plugin:sql|load", json::object{{"db", "velmor.db"}}).empty()) << "no scheme separator";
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
      {3, R"({"t":"3.0","i":3,"r":3E0,"a":3E0,"tt":"text","ti":"integer","tr":"real","ta":"real"})"},
      {1.5, R"({"t":"1.5","i":1.5,"r":1.5,"a":1.5,"tt":"text","ti":"real","tr":"real","ta":"real"})"},
      {-7, R"({"t":"-7.0","i":-7,"r":-7E0,"a":-7E0,"tt":"text","ti":"integer","tr":"real","ta":"real"})"},
      {"3", R"({"t":"3","i":3,"r":3E0,"a":"3","tt":"text","ti":"integer","tr":"real","ta":"text"})"},
      {nullptr, R"({"t":null,"i":null,"r":null,"a":null,"tt":"null","ti":"null","tr":"null","ta":"null"})"},
      {true, R"({"t":"true","i":"true","r":"true","a":"true","tt":"text","ti":"text","tr":"text","ta":"text"})"},
      {json::array{1, "x"}, R"({"t":"[1,\"x\"]","i":"[1,\"x\"]","r":"[1,\"x\"]","a":"[1,\"x\"]","tt":"text","ti":"text","tr":"text","ta":"text"})"},
      {json::object{{"k", false}}, R"({"t":"{\"k\":false}","i":"{\"k\":false}","r":"{\"k\":false}","a":"{\"k\":false}","tt":"text","ti":"text","tr":"text","ta":"text"})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(json::serialize(r.bound));
    exec("DELETE FROM v");
    exec("INSERT INTO v VALUES (?, ?, ?, ?)", json::array{r.bound, r.bound, r.bound, r.bound});
    const json::value got = select(
        "SELECT t, i, r, a, typeof(t) AS tt, typeof(i) AS ti, typeof(r) AS tr, typeof(a) AS ta FROM v");
    EXPECT_EQ(got, json::value(json::array{json::parse(r.expected)}));
  }
}

TEST_F(sql_bridge_test, ResultConversions) {
  load();
  // Column order and aliases are kept; the serialised row shows the order.
  const json::value row = select(
      "SELECT 2 AS z, 9007199254740993 AS big, 0.25 AS real, 9e999 AS inf, -9e999 AS ninf, "
      "x'00ff10' AS blob, x'' AS empty, 'é' AS text, NULL AS nul");
  EXPECT_EQ(json::serialize(row),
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
  exec("CREATE TABLE billiard_sessions (id TEXT PRIMARY KEY, table_id TEXT NOT NULL REFERENCES billiard_tables(id))");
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
  EXPECT_EQ(exec("INSERT INTO t VALUES (?); INSERT INTO t VALUES (?);", {1, 2}), json::parse("[2,2]"));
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
  router.invoke("plugin:sql|execute",
                json::object{{"db", db},
                             {"query", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000) "
                                       "INSERT INTO big SELECT x FROM c"},
                             {"values", json::array{}}},
                [&](host::command_result r) { long_done.set_value(std::move(r)); });
  router.invoke("plugin:sql|execute",
                json::object{{"db", other}, {"query", "INSERT INTO small VALUES (1)"}, {"values", json::array{}}},
                [&](host::command_result r) { short_done.set_value(std::move(r)); });
  const auto a = long_done.get_future().get();
  const auto b = short_done.get_future().get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(select("SELECT (SELECT count(*) FROM big) AS big, (SELECT count(*) FROM small) AS small"),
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
      {"plugin:sql|execute", R"j({"db":"sqlite:velmor.db","query":"INSERT INTO t VALUES (1)","values":[)j"},
      {"plugin:sql|execute", "not json"},
      {"plugin:sql|execute", "[1,2]"},
      {"plugin:sql|execute", R"j("text")j"},
      {"plugin:sql|execute", R"j({"db":"sqlite:velmor.db","query":"","values":[]})j"},
      {"plugin:sql|execute", R"j({"db":"sqlite:velmor.db","query":"  -- only a comment\n ;","values":[]})j"},
      {"plugin:sql|select", R"j({"db":"sqlite:velmor.db","query":"SELECT ?, ?","values":[1]})j"},
      {"plugin:sql|execute", R"j({"db":"sqlite:velmor.db","query":"INSERT INTO t VALUES (?)","values":[1,2]})j"},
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
      call_text("plugin:sql|select", R"j({"db":"sqlite:velmor.db","query":"SELECT ?, ?","values":[1]})j")
          .error();
  EXPECT_NE(placeholders.find("2 placeholder"), std::string::npos) << placeholders;
  const std::string missing =
      call_text("plugin:sql|execute", R"j({"db":"sqlite:velmor.db","query":"SELECT 1"})j").error();
  EXPECT_NE(missing.find("`values`"), std::string::npos) << missing;
  EXPECT_NE(missing.find("`plugin:sql|execute`"), std::string::npos) << missing;
}

}  // namespace
}  // namespace velmor::testing
