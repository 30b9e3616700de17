// MQTT driver against scripted peers: what a broker does wrong, byte-exact CONNECT and PUBLISH
// on the wire, and configuration errors that must not reach the network.
#include <gtest/gtest.h>

#include <set>

#include <boost/json/parse.hpp>

#include "host/light_drivers/mqtt.h"
#include "peers/raw_tcp_peer.h"
#include "support/free_port.h"

namespace mqtt = velmor::light::mqtt;
using namespace std::chrono_literals;
using velmor::testing::mqtt_packet_complete;
using velmor::testing::raw_tcp_peer;
using velmor::testing::tcp_script;
using bytes = std::vector<std::uint8_t>;

namespace {

boost::json::value config_for(std::uint16_t port, const char* topic = "hall/t1/set") {
  return boost::json::object{{"broker", "127.0.0.1:" + std::to_string(port)}, {"topic", topic}};
}

TEST(MqttPeer, SendsExactConnectPublishAndDisconnect) {
  raw_tcp_peer peer(tcp_script{mqtt_packet_complete, {0x20, 0x02, 0x01, 0x00}, /*hold_open=*/true});
  ASSERT_EQ(mqtt::toggle(config_for(peer.port()), true), velmor::light::outcome{});
  const auto seen = peer.wait_for_finished(1, 5s);
  ASSERT_EQ(seen.size(), 1u);
  const bytes& wire = seen[0];
  ASSERT_EQ(wire.size(), 37u + 17u + 2u);
  const bytes connect_head{0x10, 0x23, 0x00, 0x04, 'M',  'Q',  'T',
                           'T',  0x04, 0x02, 0x00, 0x1E, 0x00, 0x17};
  EXPECT_EQ(bytes(wire.begin(), wire.begin() + 14), connect_head);
  const std::string client_id(wire.begin() + 14, wire.begin() + 37);
  EXPECT_TRUE(client_id.starts_with("velmorbilliard")) << client_id;
  const bytes publish{0x30, 0x0F, 0x00, 0x0B, 'h', 'a', 'l', 'l', '/',
                      't',  '1',  '/',  's',  'e', 't', 'O', 'N'};
  EXPECT_EQ(bytes(wire.begin() + 37, wire.begin() + 54), publish);
  EXPECT_EQ(bytes(wire.end() - 2, wire.end()), (bytes{0xE0, 0x00}));
}

// A broker may refuse any client identifier outside 1 to 23 letters and digits; this one does.
TEST(MqttPeer, StrictBrokerAcceptsTheClientIdAndEverySwitchHasItsOwn) {
  // The peer itself refuses what such a broker refuses, e.g. an id with dashes or of 24 letters.
  for (const std::string& refused :
       {std::string("velmor-billiard-1765790000000"), std::string(24, 'a'), std::string()}) {
    const auto connect = mqtt::build_connect(refused, std::nullopt, std::nullopt);
    ASSERT_TRUE(connect);
    EXPECT_EQ(velmor::testing::strict_mqtt_connack(*connect), (bytes{0x20, 0x02, 0x00, 0x02}))
        << refused;
  }

  tcp_script strict{mqtt_packet_complete, {}, /*hold_open=*/true};
  strict.answer = velmor::testing::strict_mqtt_connack;
  raw_tcp_peer peer(strict);
  constexpr std::size_t switches = 3;
  for (std::size_t i = 0; i < switches; ++i) {
    ASSERT_EQ(mqtt::toggle(config_for(peer.port()), i % 2 == 0), velmor::light::outcome{});
  }
  const auto seen = peer.wait_for_finished(switches, 5s);
  ASSERT_EQ(seen.size(), switches);
  std::set<std::string> ids;
  for (const auto& wire : seen) {
    const auto id = velmor::testing::mqtt_connect_client_id(wire);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 23u) << *id;
    EXPECT_TRUE(id->starts_with("velmorbilliard")) << *id;
    ids.insert(*id);
    // Accepted, so the PUBLISH followed the CONNECT.
    ASSERT_GT(wire.size(), 37u) << *id;
    EXPECT_EQ(wire[37], 0x30) << *id;
  }
  EXPECT_EQ(ids.size(), switches);  // no switch reuses an id a broker may still hold
}

TEST(MqttPeer, EachRefusalAndMalformedConnackIsReported) {
  const std::pair<bytes, std::string> cases[] = {
      {{0x20, 0x02, 0x00, 0x01}, "MQTT: unacceptable protocol version"},
      {{0x20, 0x02, 0x00, 0x02}, "MQTT: client identifier rejected"},
      {{0x20, 0x02, 0x00, 0x03}, "MQTT: broker unavailable"},
      {{0x20, 0x02, 0x00, 0x04}, "MQTT: bad username or password"},
      {{0x20, 0x02, 0x00, 0x05}, "MQTT: not authorized"},
      {{0x20, 0x02, 0x00, 0x07}, "MQTT: connection refused (code 7)"},
      {{0x20, 0x03, 0x00, 0x00}, "MQTT: invalid CONNACK packet from broker"},
      {{0x90, 0x02, 0x00, 0x00}, "MQTT: invalid CONNACK packet from broker"},
  };
  for (const auto& [reply, message] : cases) {
    raw_tcp_peer peer(tcp_script{mqtt_packet_complete, reply, /*hold_open=*/true});
    const auto r = mqtt::toggle(config_for(peer.port()), true);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error(), message);
    // nothing is published after a refusal
    const auto seen = peer.wait_for_finished(1, 5s);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].size(), 37u) << message;
  }
}

TEST(MqttPeer, BrokerClosingBeforeTheWholeConnackIsAReadError) {
  for (const bytes& partial : {bytes{}, bytes{0x20, 0x02, 0x00}}) {
    // an empty reply closes at once; three bytes then close leaves the CONNACK short
    raw_tcp_peer peer(tcp_script{mqtt_packet_complete, partial, /*hold_open=*/false});
    const auto r = mqtt::toggle(config_for(peer.port()), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "MQTT read CONNACK failed: unexpected end of stream");
  }
}

TEST(MqttPeer, SilentBrokerTimesOutAfterFiveSeconds) {
  raw_tcp_peer peer(tcp_script{mqtt_packet_complete, {}, /*hold_open=*/true});
  const auto started = std::chrono::steady_clock::now();
  const auto r = mqtt::toggle(config_for(peer.port()), true);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "MQTT read CONNACK failed: timed out");
  // a sanity bound, not a performance figure: the read must not give up early
  EXPECT_GE(waited, 4500ms);
}

TEST(MqttPeer, ConnectionAndResolverFailuresNameTheStep) {
  const auto closed_port = velmor::testing::free_port();
  const auto refused = mqtt::toggle(config_for(closed_port), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "MQTT connect failed: Connection refused");

  const auto unresolvable =
      mqtt::toggle(boost::json::object{{"broker", "no-such-host.invalid"}, {"topic", "t"}}, true);
  ASSERT_FALSE(unresolvable);
  EXPECT_TRUE(unresolvable.error().starts_with("MQTT resolve failed: ") ||
              unresolvable.error().starts_with("MQTT broker not found: no-such-host.invalid:1883"))
      << unresolvable.error();
}

TEST(MqttPeer, TlsHostThatIsNoServerNameSendsNothing) {
  // "127.1" resolves (inet_aton reads it as 127.0.0.1) but is neither an IP literal nor a DNS name.
  raw_tcp_peer peer(tcp_script{});
  const auto r =
      mqtt::toggle(boost::json::object{{"broker", "mqtts://127.1:" + std::to_string(peer.port())},
                                       {"topic", "t"}},
                   true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid TLS host name: 127.1");
  const auto seen = peer.wait_for_finished(1, 5s);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].empty());
}

TEST(MqttPeer, ConfigurationErrorsTouchNoNetwork) {
  raw_tcp_peer peer(tcp_script{});
  const std::string port = std::to_string(peer.port());
  const std::pair<boost::json::object, std::string> bad[] = {
      {{{"broker", "127.0.0.1:" + port}, {"topic", "  "}}, "MQTT topic is required"},
      {{{"broker", "127.0.0.1:" + port + "x"}, {"topic", "t"}}, "Invalid MQTT port: " + port + "x"},
      {{{"broker", "mqtt://:" + port}, {"topic", "t"}}, "MQTT broker host is required"},
  };
  for (const auto& [cfg, message] : bad) {
    const auto r = mqtt::toggle(cfg, true);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error(), message);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(peer.accepted(), 0u);
}

}  // namespace
