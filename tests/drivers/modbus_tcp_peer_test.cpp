// Modbus TCP driver against a real libmodbus server and scripted controllers, and Raw ASCII
// mode against a listener that records the exact bytes.
#include <gtest/gtest.h>

#include <thread>

#include <boost/json/parse.hpp>

#include "host/light_drivers/modbus_tcp.h"
#include "peers/modbus_server.h"
#include "peers/raw_tcp_peer.h"
#include "peers/resolver_override.h"
#include "support/free_port.h"

namespace modbus = velmor::light::modbus_tcp;
using namespace std::chrono_literals;
using velmor::testing::raw_tcp_peer;
using velmor::testing::tcp_script;
using bytes = std::vector<std::uint8_t>;

namespace {

boost::json::object config_for(std::uint16_t port, boost::json::object extra = {}) {
  boost::json::object cfg{{"host", "127.0.0.1:" + std::to_string(port)}};
  for (const auto& member : extra) cfg[member.key()] = member.value();
  return cfg;
}

TEST(ModbusTcpServer, CoilReallyChangesStateAndIllegalAddressIsAnException) {
  velmor::testing::modbus_server server;
  const auto cfg = config_for(server.port(), {{"coil", "3"}, {"unit_id", "1"}});
  ASSERT_EQ(modbus::toggle(cfg, true), velmor::light::outcome{});
  EXPECT_TRUE(velmor::testing::read_coil(server.port(), 3));
  EXPECT_FALSE(velmor::testing::read_coil(server.port(), 2));
  ASSERT_EQ(modbus::toggle(cfg, false), velmor::light::outcome{});
  EXPECT_FALSE(velmor::testing::read_coil(server.port(), 3));

  const auto illegal = modbus::toggle(config_for(server.port(), {{"coil", "200"}}), true);
  ASSERT_FALSE(illegal);
  EXPECT_EQ(illegal.error(), "Modbus TCP exception code 0x02");
}

#ifdef VELMOR_TEST_HOOKS
// A controller name that resolves to IPv6 first, for a controller on IPv4 only; a name with no
// address at all; a name whose every address refuses, which reports the last refusal.
TEST(ModbusTcpServer, TriesEveryAddressTheNameResolvesTo) {
  using velmor::testing::resolver_override;
  velmor::testing::modbus_server server;  // 127.0.0.1 only
  const auto cfg =
      config_for(0, {{"host", "relay.hall.test:" + std::to_string(server.port())}, {"coil", "5"}});
  {
    const resolver_override v6_only({"::1"});
    const auto r = modbus::toggle(cfg, true);
    ASSERT_FALSE(r) << "the server must not answer on ::1 for this test to mean anything";
    EXPECT_TRUE(r.error().starts_with("TCP connect failed: ")) << r.error();
  }
  {
    const resolver_override v6_first({"::1", "127.0.0.1"});
    ASSERT_EQ(modbus::toggle(cfg, true), velmor::light::outcome{});
    EXPECT_TRUE(velmor::testing::read_coil(server.port(), 5));
  }
  {
    const resolver_override none({});
    const auto r = modbus::toggle(cfg, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Controller not found: relay.hall.test:" + std::to_string(server.port()));
  }
  const resolver_override all_refuse({"::1", "127.0.0.1"});
  const auto r = modbus::toggle(
      config_for(
          0, {{"host", "relay.hall.test"}, {"port", std::to_string(velmor::testing::free_port())}}),
      true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "TCP connect failed: Connection refused");
}
#endif

TEST(ModbusTcpPeer, RepliesThatAreNotAnAcknowledgement) {
  const std::pair<bytes, std::string> cases[] = {
      {{0x00, 0x02, 0x00, 0x00, 0x00, 0x06, 0x01, 0x05, 0x00, 0x03, 0xFF, 0x00},
       "Modbus TCP: mismatched response header"},
      {{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x09, 0x05, 0x00, 0x03, 0xFF, 0x00},
       "Modbus TCP: mismatched response header"},
      {{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x06, 0x00, 0x03, 0xFF, 0x00},
       "Modbus TCP: unexpected function code 0x06"},
      {{0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x01, 0x85, 0x04}, "Modbus TCP exception code 0x04"},
      {{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x05},
       "Modbus TCP read failed: unexpected end of stream"},
  };
  for (const auto& [reply, message] : cases) {
    raw_tcp_peer peer(tcp_script{velmor::testing::modbus_request_complete, reply});
    const auto r = modbus::toggle(config_for(peer.port(), {{"coil", "3"}}), true);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error(), message);
  }
}

TEST(ModbusTcpPeer, NineBytesThenCloseStillSwitched) {
  raw_tcp_peer peer(tcp_script{velmor::testing::modbus_request_complete,
                               {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x05, 0x00}});
  ASSERT_EQ(modbus::toggle(config_for(peer.port(), {{"coil", "3"}}), true),
            velmor::light::outcome{});
  const auto seen = peer.wait_for_finished(1, 5s);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0],
            (bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x05, 0x00, 0x03, 0xFF, 0x00}));
}

TEST(ModbusTcpPeer, SilentControllerTimesOut) {
  raw_tcp_peer peer(tcp_script{velmor::testing::modbus_request_complete, {}, /*hold_open=*/true});
  const auto r = modbus::toggle(config_for(peer.port()), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Modbus TCP read failed: timed out");
}

TEST(ModbusTcpPeer, RawAsciiWritesExactlyTheRenderedCommand) {
  const std::tuple<const char*, bool, std::string> cases[] = {
      {"RELAY{channel}={state}\\r\\n", true, "RELAY2=1\r\n"},
      {"RELAY{channel}={state}", false, "RELAY2=0"},
      {"{ON_OFF} {on_off} {bool} {pin}\\n", true, "ON on true 2\n"},
  };
  for (const auto& [command, on, expected] : cases) {
    raw_tcp_peer peer(tcp_script{});
    const auto r = modbus::toggle(
        config_for(peer.port(), {{"protocol", "raw_ascii"}, {"coil", "2"}, {"command", command}}),
        on);
    ASSERT_EQ(r, velmor::light::outcome{}) << command;
    const auto seen = peer.wait_for_finished(1, 5s);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(std::string(seen[0].begin(), seen[0].end()), expected) << command;
  }
}

TEST(ModbusTcpPeer, FailuresNameTheStep) {
  const auto refused = modbus::toggle(config_for(velmor::testing::free_port()), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "TCP connect failed: Connection refused");
  const auto unresolvable =
      modbus::toggle(boost::json::object{{"host", "no-such-host.invalid"}}, true);
  ASSERT_FALSE(unresolvable);
  EXPECT_TRUE(unresolvable.error().starts_with("TCP resolve failed: ") ||
              unresolvable.error() == "Controller not found: no-such-host.invalid:502")
      << unresolvable.error();
}

TEST(ModbusTcpPeer, ConfigurationErrorsTouchNoNetwork) {
  raw_tcp_peer peer(tcp_script{});
  const std::string port = std::to_string(peer.port());
  const boost::json::object bad[] = {
      {{"host", "127.0.0.1:" + port}, {"protocol", "raw_ascii"}, {"command", " "}},
      {{"host", ":" + port}},
      {{"host", "127.0.0.1:" + port + "/x"}},
  };
  for (const auto& cfg : bad) EXPECT_FALSE(modbus::toggle(cfg, true));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(peer.accepted(), 0u);
}

}  // namespace
