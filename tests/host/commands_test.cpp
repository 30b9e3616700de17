// The command router and the application's host commands, called the way the page calls them.
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include "host/cli.h"
#include "host_fixture.h"

namespace velmor::testing {
namespace {

namespace json = boost::json;

using commands_test = host_test;

// Each wrong name comes with arguments that the toggle command accepts, so a failure here can only
// come from the name lookup. The list varies one thing at a time: an added letter, a capital, a
// trailing space, a plugin prefix without its command, and nothing at all.
TEST_F(commands_test, NamesMatchByteForByte) {
  for (const char* name :
       {"billiard_toggle_lights", "Billiard_toggle_light", "billiard_toggle_light ",
        "plugin:sql|LOAD", "plugin:sql|Batch", "plugin:sql", "", "BILLIARD_LIST_SERIAL_PORTS"}) {
    SCOPED_TRACE(name);
    const auto r = call_text(name, R"({"driver":"","config":"{}","on":true})");
    // The reply must repeat the requested name exactly as it was sent, trailing space included.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Command " + std::string(name) + " not found");
  }
  // The control case: the same arguments succeed under the exact name, which shows that the
  // failures above were not caused by the arguments.
  EXPECT_TRUE(call_text("billiard_toggle_light", R"({"driver":"","config":"{}","on":true})"));
}

// One throwing handler is registered for each way of adding a command. The exception's what() text
// must come back as the error. The helper waits on its future without a time limit, so a router
// that swallowed an exception without replying would hang this test instead of failing it.
TEST_F(commands_test, HandlersThatThrowStillAnswer) {
  router.add_immediate("throws_now", [](const json::object&) -> host::command_result {
    throw std::runtime_error("boom now");
  });
  router.add_blocking("throws_later", [](const json::object&) -> host::command_result {
    throw std::runtime_error("boom later");
  });
  router.add_async("throws_async",
                   [](json::object) -> boost::asio::awaitable<host::command_result> {
                     // Suspending once first makes the throw happen after the coroutine has been
                     // resumed, not while the handler is still being started.
                     co_await boost::asio::post(boost::asio::use_awaitable);
                     throw std::runtime_error("boom async");
                   });
  EXPECT_EQ(call_text("throws_now", "{}").error(), "boom now");
  EXPECT_EQ(call_text("throws_later", "{}").error(), "boom later");
  EXPECT_EQ(call_text("throws_async", "{}").error(), "boom async");
  // An ordinary command must still be answered after the three exceptions.
  EXPECT_TRUE(call_text("billiard_list_serial_ports", "{}"));
}

// Runs a table of raw argument texts through the router. Success must be JSON null and nothing
// else, and a failure must match its whole text, not just a part of it.
TEST_F(commands_test, ToggleLightAnswersNullOrTheFailureText) {
  // The expected text for an empty config is taken from Boost.JSON at run time, so the test does
  // not depend on that library's wording.
  std::error_code ec;
  (void)json::parse("", ec);
  // This string has to outlive the table below, which stores only its c_str() pointer.
  const std::string empty_input_message = ec.message();

  struct toggle_case {
    const char* args;
    const char* failure;  // nullptr: succeeds with JSON null
  };
  const toggle_case cases[] = {
      // Ids other than the five drivers switch nothing and succeed.
      {R"({"driver":"HTTP_RELAY","config":"{}","on":true})", nullptr},
      {R"({"driver":"","config":"{}","on":false})", nullptr},
      {R"({"driver":"none","config":"[]","on":true})", nullptr},
      {R"({"driver":"none","config":"5","on":true})", nullptr},
      {R"({"driver":"none","config":"\"text\"","on":true})", nullptr},
      // The reader's own message, nothing added.
      {R"({"driver":"http_relay","config":"","on":true})", empty_input_message.c_str()},
      // Argument checks come from the channel and name the argument and the command.
      {R"({"driver":"http_relay","config":"{}","on":"true"})",
       "invalid args `on` for command `billiard_toggle_light`: invalid type: string \"true\", "
       "expected a boolean"},
      {R"({"driver":"http_relay","config":"{}","on":1})",
       "invalid args `on` for command `billiard_toggle_light`: invalid type: integer `1`, expected "
       "a boolean"},
      {R"({"driver":"http_relay","config":{},"on":true})",
       "invalid args `config` for command `billiard_toggle_light`: invalid type: map, expected a "
       "string"},
      {R"({"config":"{}","on":true})",
       "invalid args `driver` for command `billiard_toggle_light`: command billiard_toggle_light "
       "missing required "
       "key driver"},
  };
  // SCOPED_TRACE adds the argument text to any failure message, since all cases share the same
  // assertions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto r = call_text("billiard_toggle_light", c.args);
    if (c.failure == nullptr) {
      // ASSERT leaves the test on failure, so the next line never dereferences a result that holds
      // an error.
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r->is_null());
    } else {
      // The streamed text is evaluated only when the assertion fails, which is just when r holds a
      // value to serialize.
      ASSERT_FALSE(r) << json::serialize(*r);
      EXPECT_EQ(r.error(), c.failure);
    }
  }
  // Makes sure the empty-config case compared against a real message, since two empty texts would
  // also have matched.
  EXPECT_FALSE(empty_input_message.empty());
}

// A read answers with a bare state name. The two modbus_tcp failures show two stages: "{" stops in
// the JSON parser, while "{}" parses and then fails for want of a host.
TEST_F(commands_test, ReadLightAnswersTheStateNameOrTheFailureText) {
  // Exactly one of answer and failure is set in each row, and a null failure selects the success
  // branch.
  const struct {
    const char* args;
    const char* answer;   // the state name, when it succeeds
    const char* failure;  // else the failure text
  } cases[] = {
      // Unknown ids and devices that cannot report answer "unknown" without I/O.
      {R"({"driver":"zigbee","config":"{}"})", "unknown", nullptr},
      {R"({"driver":"http_relay","config":"{\"url\":\"http://127.0.0.1:9\"}"})", "unknown",
       nullptr},
      {R"({"driver":"serial_relay","config":"{\"port_name\":\"/dev/x\",\"protocol\":\"lcus\"}"})",
       "unknown", nullptr},
      {R"({"driver":"modbus_tcp","config":"{}"})", nullptr, "Controller IP / host is required"},
      {R"({"driver":"modbus_tcp","config":"{"})", nullptr, "incomplete JSON"},
      // The switch's state is not an argument of a read: an extra `on` changes nothing.
      {R"({"driver":"zigbee","config":"{}","on":true})", "unknown", nullptr},
      {R"({"config":"{}"})", nullptr,
       "invalid args `driver` for command `billiard_read_light`: command billiard_read_light "
       "missing required key driver"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto r = call_text("billiard_read_light", c.args);
    if (c.failure == nullptr) {
      ASSERT_TRUE(r) << r.error();
      // Wrapping the expected name in a json::value compares type as well as content, so only a
      // JSON string can match.
      EXPECT_EQ(*r, json::value(c.answer));
    } else {
      ASSERT_FALSE(r) << json::serialize(*r);
      EXPECT_EQ(r.error(), c.failure);
    }
  }
}

// Sends four statements in savepoints mode with the third one bound to fail. The failure must stay
// in its own entry, keep the rows of the second statement and let the fourth run.
TEST_F(commands_test, SqlBatchAnswersOneEntryPerStatementInOrder) {
  // The batch names its database by the same text, which has to be loaded first.
  ASSERT_TRUE(call_text("plugin:sql|load", R"({"db":"sqlite:velmor.db"})"));
  // The raw string needs the delimiter j because the SQL contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  const auto r =
      call_text("plugin:sql|batch", R"j({"db":"sqlite:velmor.db","mode":"savepoints","statements":[
      {"query":"CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT)","values":[]},
      {"query":"INSERT INTO t (x) VALUES (?), (?)","values":["a",null]},
      {"query":"INSERT INTO t (id) VALUES (1)","values":[]},
      {"query":"SELECT id, x FROM t ORDER BY id","values":[]}]})j");
  ASSERT_TRUE(r) << r.error();
  // The two inserted rows get ids 1 and 2, so the second entry reports 2 rows and last id 2. The
  // explicit id 1 then collides. The SELECT changes nothing, yet still carries last id 2 from the
  // earlier insert. Comparing serialized text also fixes the order of the keys.
  EXPECT_EQ(
      json::serialize(*r),
      R"([{"ok":true,"rowsAffected":0,"lastInsertId":0,"rows":[]},)"
      R"({"ok":true,"rowsAffected":2,"lastInsertId":2,"rows":[]},)"
      R"({"ok":false,"error":"UNIQUE constraint failed: t.id"},)"
      R"({"ok":true,"rowsAffected":0,"lastInsertId":2,"rows":[{"id":1,"x":"a"},{"id":2,"x":null}]}])");
}

// The ports depend on the machine running the test, so only the shape of the answer is checked. An
// empty array passes.
TEST_F(commands_test, ListSerialPortsAnswersAnArrayOfTexts) {
  const auto r = call_text("billiard_list_serial_ports", "{}");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->is_array());
  for (const auto& port : r->get_array()) EXPECT_TRUE(port.is_string());
  // No arguments at all is the same call.
  EXPECT_TRUE(call_text("billiard_list_serial_ports", ""));
}

// Calls the command line entry directly with captured streams, without the host fixture. An empty
// optional means the arguments are not a subcommand; otherwise the value is the exit status.
TEST(cli_test, SubcommandsRunTheCommandPaths) {
  // Standard output is compared whole, while the error text only has to contain the given part.
  struct cli_case {
    std::vector<std::string_view> args;
    int status;
    const char* out;
    const char* err_contains;
  };
  // Status 2 marks arguments that were refused, and status 1 a command that was accepted but
  // failed. For example, mqtt with an empty config and --on passes the argument checks and then
  // fails to parse as JSON, giving 1.
  const cli_case cases[] = {
      // A person at a terminal is told about a driver id the page would silently ignore.
      {{"light", "--driver", "HTTP_RELAY", "--config", "{}", "--on"},
       2,
       "",
       "known drivers: http_relay"},
      {{"light", "--off", "--driver", "", "--config", "[]"}, 2, "", "unknown driver"},
      {{"light", "--driver", "mqtt", "--config", "", "--on"}, 1, "", "JSON"},
      {{"light", "--driver", "mqtt", "--config", "{}"}, 2, "", "usage"},
      {{"light", "--driver", "mqtt", "--config", "{}", "--on", "--off"},
       2,
       "",
       "--on, --off or --state"},
      {{"light", "--bogus"}, 2, "", "--bogus"},
      {{"serial-ports", "extra"}, 2, "", "usage"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    const auto status = host::run_cli(c.args, out, err);
    // Every case in the table is a subcommand, so a missing status is an error and must stop the
    // test before it is dereferenced.
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.status) << err.str();
    EXPECT_EQ(out.str(), c.out);
    EXPECT_NE(err.str().find(c.err_contains), std::string::npos) << err.str();
  }
  std::ostringstream out, err;
  // Only the status is checked, because the printed list depends on the machine.
  const std::vector<std::string_view> ports{"serial-ports"};
  EXPECT_EQ(host::run_cli(ports, out, err), 0) << err.str();
  // An option that names no subcommand gives nullopt, which is distinct from a status of 0.
  const std::vector<std::string_view> window{"--automation"};
  EXPECT_EQ(host::run_cli(window, out, err), std::nullopt);
}

}  // namespace
}  // namespace velmor::testing
