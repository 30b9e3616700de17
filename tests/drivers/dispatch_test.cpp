/*
 * Checks how a driver id and a JSON configuration lead to the right light driver, and that the
 * driver's outcome reaches the caller unchanged. The local helper runs the toggle coroutine to its
 * end with a small thread pool for drivers that block. Loopback peers count connections, which
 * shows both that a route was taken and that a refused configuration never got as far as the
 * network. The last test takes the blocking-job wrapper by itself, to separate a job that throws
 * from one that returns an error.
 */
#include "host/light_drivers/dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>

#include "host/light_drivers/blocking_job.h"
#include "peers/http_peer.h"
#include "peers/raw_tcp_peer.h"
#include "support/free_port.h"
#include "support/run_async.h"

namespace {
namespace json = boost::json;
using velmor::light::outcome;
using velmor::testing::run_async;

// Blocks until the toggle has finished, so a temporary configuration passed by the caller stays
// alive throughout. The pool is joined before it goes out of scope.
outcome dispatch(std::string_view driver, const json::value& config, bool on) {
  boost::asio::thread_pool blocking(2);
  auto result = run_async(velmor::light::toggle(driver, config, on, {blocking}));
  blocking.join();
  return result;
}

// Ids are compared exactly, so other capitals or a trailing blank make an id unknown. The
// configuration would work for the HTTP relay, so a wrongly matched id would show up as a
// connection.
TEST(Dispatch, UnknownIdsSucceedWithoutAnyIo) {
  velmor::testing::http_peer peer;
  const auto config = json::parse(R"({"url":")" + peer.base_url() + R"(","preset":"generic"})");
  for (const char* id : {"HTTP_RELAY", "Tuya", "MQTT", "", "http_relay ", "zigbee"}) {
    EXPECT_TRUE(dispatch(id, config, true).has_value()) << '"' << id << '"';
  }
  EXPECT_EQ(peer.connections(), 0);
}

// The 404 serves as a marker: its text can only come from the relay driver having talked to this
// peer.
TEST(Dispatch, RoutesHttpRelayAndPassesItsTextUnchanged) {
  velmor::testing::http_peer peer(
      [](const auto&) { return velmor::testing::canned_response{.status = 404}; });
  const auto config = json::parse(R"({"url":")" + peer.base_url() + R"("})");
  const auto result = dispatch("http_relay", config, true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "HTTP 404 Not Found");
  EXPECT_EQ(peer.connections(), 1);
}

TEST(Dispatch, BlockingDriversRunTheirExchangeOnTheBlockingPool) {
  velmor::testing::raw_tcp_peer controller({});
  const auto config =
      json::parse(R"({"host":"127.0.0.1:)" + std::to_string(controller.port()) +
                  R"(","protocol":"raw_ascii","coil":"2","command":"R{channel}={state}"})");
  // The coil fills {channel} and "on" fills {state}, so "R{channel}={state}" arrives as "R2=1"
  // with no line ending added.
  const auto result = dispatch("modbus_tcp", config, true);
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto received = controller.wait_for_finished(1, std::chrono::seconds(5));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(std::string(received[0].begin(), received[0].end()), "R2=1");

  // Their failures come back unchanged from the blocking thread.
  const auto closed_port = std::to_string(velmor::testing::free_port());
  // Only the start of each message is compared, because the rest is the reason given for the
  // failure and can differ between systems.
  struct {
    const char* driver;
    std::string config;
    std::string prefix;
  } failing[] = {
      {"mqtt", R"({"broker":"127.0.0.1:)" + closed_port + R"(","topic":"hall/t1"})",
       "MQTT connect failed: "},
      {"serial_relay", R"({"port_name":"/nonexistent/ttyVELMOR0","protocol":"lcus"})",
       "Failed to open /nonexistent/ttyVELMOR0: "},
  };
  for (const auto& c : failing) {
    const auto failed = dispatch(c.driver, json::parse(c.config), false);
    ASSERT_FALSE(failed.has_value()) << c.driver;
    EXPECT_TRUE(failed.error().starts_with(c.prefix)) << failed.error();
  }
}

// Blank settings count as missing: a topic, command, secret key or port name of spaces gets the
// same answer as none. The check must come before connecting, so the listener ends with no
// accepted connection.
TEST(Dispatch, ConfigurationErrorsAnswerBeforeAnyConnection) {
  // A listener on the port each configuration would reach, if it got that far.
  velmor::testing::raw_tcp_peer listener({});
  const auto port = std::to_string(listener.port());
  struct {
    const char* driver;
    std::string config;
    const char* error;
  } cases[] = {
      {"http_relay", R"({"url":"ftp://127.0.0.1:)" + port + R"("})",
       "Relay URL must start with http:// or https://"},
      {"tuya", R"({"device_id":"d","access_key":"a","secret_key":"  "})",
       "Tuya requires Device ID, Access Key, and Secret Key"},
      {"mqtt", R"({"broker":"127.0.0.1:)" + port + R"(","topic":"  "})", "MQTT topic is required"},
      {"modbus_tcp", R"({"host":"127.0.0.1:)" + port + R"(","protocol":"raw_ascii","command":" "})",
       "TCP command template is required for Raw ASCII mode"},
      {"serial_relay", R"({"port_name":"  "})",
       "Serial port (e.g. COM3 or /dev/cu.usbserial) is required"},
  };
  for (const auto& c : cases) {
    const auto result = dispatch(c.driver, json::parse(c.config), true);
    ASSERT_FALSE(result.has_value()) << c.driver;
    EXPECT_EQ(result.error(), c.error) << c.driver;
  }
  EXPECT_EQ(listener.accepted(), 0u);
}

// An exception must not escape on a pool thread, where it would end the process; it becomes an
// error starting "task failed: ".
TEST(BlockingJob, AJobThatEndsWithoutAnOutcomeReportsTheJoinFailure) {
  boost::asio::thread_pool blocking(1);
  const auto thrown = run_async(velmor::light::run_blocking<outcome>(
      blocking, []() -> outcome { throw std::runtime_error("device thread died"); }));
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error(), "task failed: device thread died");

  // An error the job returns itself passes through without that prefix. It runs on the same
  // one-thread pool, so the earlier exception must have left the pool usable.
  const auto passed = run_async(velmor::light::run_blocking<outcome>(blocking, []() -> outcome {
    return std::unexpected(std::string("Serial write failed: x"));
  }));
  ASSERT_FALSE(passed.has_value());
  EXPECT_EQ(passed.error(), "Serial write failed: x");
  blocking.join();
}

}  // namespace
