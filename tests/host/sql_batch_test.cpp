// Batches: one transaction for a list of statements, atomic or with a savepoint each.
#include <algorithm>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "sql_fixture.h"

namespace velmor::testing {
namespace {

TEST_F(sql_bridge_test, AtomicBatchIsAllOrNothingAndFailsWithSqlitesText) {
  load();
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT NOT NULL)");
  // Both modes must undo everything. The count of 0 at the end of a round also gives the next one
  // the same empty table.
  for (const std::string_view mode : {"", "atomic"}) {
    SCOPED_TRACE(mode);
    // The third statement binds a null into the NOT NULL column after an INSERT and an UPDATE have
    // already succeeded, so there is work to undo. The error is SQLite's bare text, without the
    // statement's position.
    const auto failed = batch(statements({{"INSERT INTO t (id, x) VALUES (?, ?)", {1, "a"}},
                                          {"UPDATE t SET x = 'b'", {}},
                                          {"INSERT INTO t (id, x) VALUES (?, ?)", {2, nullptr}},
                                          {"INSERT INTO t (id, x) VALUES (3, 'c')", {}}}),
                              mode);
    ASSERT_FALSE(failed) << json::serialize(*failed);
    EXPECT_EQ(failed.error(), "NOT NULL constraint failed: t.x");
    EXPECT_EQ(select("SELECT count(*) AS n FROM t"), json::parse(R"([{"n":0}])"));
  }
  // The first row sets id 7 itself, so SQLite gives the next one 8. The UPDATE then touches both
  // rows, and the last insert id stays at 8 through the statements that insert nothing.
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
  // An empty list is a valid batch and answers an empty list.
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
  // A failed statement keeps its place in the reply, so results and statements match by position.
  ASSERT_EQ(r->as_array().size(), 5u);
  const json::array& items = r->as_array();
  EXPECT_EQ(items[0], json::parse(R"({"ok":true,"rowsAffected":1,"lastInsertId":1,"rows":[]})"));
  // Ids 10 and 11 were already written when id 1 collided. They are missing from the final select
  // because rolling back to the savepoint removed them.
  EXPECT_EQ(items[1], json::parse(R"({"ok":false,"error":"UNIQUE constraint failed: t.id"})"));
  EXPECT_EQ(items[2], json::parse(R"({"ok":false,"error":"no such table: nowhere"})"));
  // A text with two statements is refused as a whole: neither its INSERT of id 2 nor its DELETE
  // takes effect.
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
  // Each statement succeeds by itself, so the savepoints have nothing to undo. Only the commit
  // fails, and the batch then answers one error in both modes, not a list of results.
  for (const std::string_view mode : {"atomic", "savepoints"}) {
    SCOPED_TRACE(mode);
    const auto r = batch(statements({{"INSERT INTO parent VALUES ('p')", {}},
                                     {"INSERT INTO child VALUES ('c', 'missing')", {}}}),
                         mode);
    ASSERT_FALSE(r) << json::serialize(*r);
    EXPECT_EQ(r.error(), "FOREIGN KEY constraint failed");
    // The two counts are added up, so 0 means that the valid parent row went away together with
    // the child.
    EXPECT_EQ(select("SELECT (SELECT count(*) FROM parent) + (SELECT count(*) FROM child) AS n"),
              json::parse(R"([{"n":0}])"));
  }
  // Nothing is left open: the next batch and a plain call both work.
  ASSERT_TRUE(batch(statements({{"INSERT INTO parent VALUES ('p')", {}}})));
  // The child finds its parent only because the batch just before was committed.
  exec("INSERT INTO child VALUES ('c', 'p')");
}

TEST_F(sql_bridge_test, BatchReturnsRowsAndReadsItsOwnWrites) {
  load();
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, price REAL)");
  // One batch of writes and reads: the price of 12.5 is doubled to 25 before the SELECT reads it,
  // and the last count sees both inserted rows.
  const auto r =
      batch(statements({{"INSERT INTO t (name, price) VALUES (?, ?)", {"Pool 1", 12.5}},
                        {"UPDATE t SET price = price * 2", {}},
                        {"SELECT id, name AS label, price FROM t WHERE name = ?", {"Pool 1"}},
                        {"INSERT INTO t (name) VALUES ('Pool 2') RETURNING id, name", {}},
                        {"SELECT count(*) AS n FROM t", {}}}),
            "savepoints");
  ASSERT_TRUE(r) << r.error();
  // The SELECT reports 0 rows affected, not the UPDATE's 1, while the INSERT with RETURNING
  // reports both its change and its row. Boost.JSON ignores the order of keys when it compares
  // objects, so the order is checked on the serialised text afterwards.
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
    // Kept as raw text so that a case can leave out a key or give it the wrong type.
    const char* args_json;
    const char* contains;
  };
  // The raw strings use j as delimiter because the SQL inside contains a bracket followed by a
  // quote, which would end a plain one. Positions in the messages count from 1: the bare "SELECT
  // 1" in second place is statement 2. There the INSERT in front of it is valid, yet it must leave
  // no row.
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
    // Counted after each case, so a row that slipped through is reported under the case that wrote
    // it and not under a later one.
    EXPECT_EQ(select("SELECT count(*) AS n FROM t"), json::parse(R"([{"n":0}])"));
  }
  // Transaction statements stay usable outside a batch, and a batch inside an open one is refused.
  exec("BEGIN");
  // Calls on one handle share a connection, so the BEGIN sent by exec is still open here, and
  // SQLite does not start a transaction within another.
  const auto nested = batch(statements({{"INSERT INTO t VALUES (1)", {}}}));
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().find("within a transaction"), std::string::npos) << nested.error();
  // Ends the transaction opened by hand; without it the last batch would be refused as well.
  exec("ROLLBACK");
  EXPECT_TRUE(batch(statements({{"INSERT INTO t VALUES (1)", {}}}), "savepoints"));
}

TEST_F(sql_bridge_test, ConcurrentBatchesDoNotInterleave) {
  load();
  exec("CREATE TABLE log (seq INTEGER PRIMARY KEY, tag TEXT)");
  // The second handle is its own connection to the same file: there SQLite's lock, not the
  // connection's mutex, keeps the batches apart.
  const std::string other = "sqlite:" + (config_dir / "velmor.db").string();
  // Loading the same file by its absolute path gives a second handle, because handles go by their
  // text.
  ASSERT_TRUE(call("plugin:sql|load", json::object{{"db", other}}));
  constexpr std::int64_t per_batch = 300;
  // Builds 300 inserts with one tag and a closing count. The count runs in the batch's own
  // transaction, so it sees the batch's rows and whatever was committed before it.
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
  // In the first round all three batches share one connection; in the second, "b" runs on the
  // other one.
  for (const std::string& second_db : {db, other}) {
    SCOPED_TRACE(second_db);
    // Emptied so that the counts of each round start from 0.
    exec("DELETE FROM log");
    std::promise<host::command_result> a_done, b_done, c_done;
    const auto start = [&](std::string_view handle, std::string_view tag,
                           std::promise<host::command_result>& p) {
      // The reply comes through the callback, so the three batches are handed over before any
      // result is waited for.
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
      // The count is the last result of the batch, and n is in its only row.
      counts.push_back(r->as_array().back().at("rows").at(0).at("n").as_int64());
    }
    // Each batch saw whole batches before it and its own rows, never part of another.
    std::sort(counts.begin(), counts.end());
    // Which batch goes first is not fixed, so the counts are sorted before they are compared. Run
    // one after another, the batches see 300, 600 and 900 rows; any other number means that one
    // saw part of another.
    EXPECT_EQ(counts, (std::vector<std::int64_t>{per_batch, 2 * per_batch, 3 * per_batch}));
    // Within an unbroken run of one tag, seq minus the row number stays the same: rows 1 to 300 of
    // "a" give 0, and "b" at 301 to 600 gives 300. A foreign row in the middle would shift the
    // difference, split the tag into two groups and add a line to the result.
    const json::value runs = select(
        "SELECT tag, count(*) AS n FROM (SELECT tag, seq - row_number() OVER (PARTITION BY tag "
        "ORDER BY seq) AS g "
        "FROM log) GROUP BY tag, g ORDER BY tag");
    EXPECT_EQ(runs,
              json::parse(R"([{"tag":"a","n":300},{"tag":"b","n":300},{"tag":"c","n":300}])"));
  }
}

}  // namespace
}  // namespace velmor::testing
