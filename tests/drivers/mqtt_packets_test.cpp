// MQTT driver, pure parts: configuration and address parsing, packet bytes, CONNACK table.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "host/light_drivers/mqtt.h"

namespace mqtt = velmor::light::mqtt;
using bytes = std::vector<std::uint8_t>;

namespace {

// Checks the MQTT driver's pure functions against tables, with no socket opened. JSON text goes
// through parse_config, giving either a resolved configuration or an error text; literal arguments
// go through build_connect and build_publish, whose bytes are compared with packets spelled out by
// hand; CONNACK replies go through parse_connack. The tests share no state, so they run in any
// order. Two small helpers turn text into bytes and join fragments, so an expected packet can be
// written field by field.
bytes of(std::string_view text) { return {text.begin(), text.end()}; }

// Appends the fragments in argument order with no separators or length bytes, so each expected
// packet must spell out its own length prefixes. Braced byte lists and of() results can be mixed
// freely.
bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One row of the address table: a JSON configuration and the host, port and TLS flag it must
// resolve to. The text members are bare pointers, so rows should use string literals, which live
// as long as the program.
struct address_case {
  const char* json;
  const char* host;
  std::uint16_t port;
  bool tls;
};

// Holds no state; it exists to give TEST_P its parameter type.
class MqttAddress : public testing::TestWithParam<address_case> {};

TEST_P(MqttAddress, ResolvesHostPortAndTls) {
  const auto& c = GetParam();
  const auto cfg = mqtt::parse_config(boost::json::parse(c.json), true);
  // Must stop the test here, since the lines below dereference cfg. The error text is streamed on
  // failure only, when there is an error to read.
  ASSERT_TRUE(cfg.has_value()) << c.json << " -> " << cfg.error();
  EXPECT_EQ(cfg->host, c.host) << c.json;
  EXPECT_EQ(cfg->port, c.port) << c.json;
  EXPECT_EQ(cfg->use_tls, c.tls) << c.json;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MqttAddress,
    testing::Values(
        address_case{R"({"broker":"mqtts://10.0.0.5","topic":"t"})", "10.0.0.5", 8883, true},
        address_case{R"({"broker":"10.0.0.5","use_tls":"TRUE","topic":"t"})", "10.0.0.5", 8883,
                     true},
        address_case{R"({"broker":"10.0.0.5","use_tls":true,"topic":"t"})", "10.0.0.5", 8883, true},
        address_case{R"({"broker":"tcp://10.0.0.5","topic":"t"})", "10.0.0.5", 1883, false},
        address_case{R"({"broker":"mqtt://10.0.0.5:1884/","port":"1999","topic":"t"})", "10.0.0.5",
                     1884, false},
        address_case{R"({"broker":"ssl://b.example","topic":"t"})", "b.example", 8883, true},
        address_case{R"({"broker":"tls://b.example:+8884//","topic":"t"})", "b.example", 8884,
                     true},
        // a scheme in the text wins over use_tls "false"; use_tls cannot switch TLS off
        address_case{R"({"broker":"mqtts://h","use_tls":"false","topic":"t"})", "h", 8883, true},
        // mqtt:// itself never selects TLS, but use_tls still can
        address_case{R"({"broker":"mqtt://h","use_tls":"True","topic":"t"})", "h", 8883, true},
        address_case{R"({"broker":"h","use_tls":"yes","topic":"t"})", "h", 1883, false},
        address_case{R"({"broker":"h","use_tls":" true","topic":"t"})", "h", 1883, false},
        address_case{R"({"broker":"  h  ","port":" +1885 ","topic":"t"})", "h", 1885, false},
        address_case{R"({"broker":"h","port":1886,"topic":"t"})", "h", 1886, false},
        address_case{R"({"broker":"h","port":"99999","topic":"t"})", "h", 1883, false},
        address_case{R"({"broker":"h","port":"abc","topic":"t"})", "h", 1883, false},
        address_case{R"({"broker":"h","port":-5,"topic":"t"})", "h", 1883, false},
        address_case{R"({"broker":"h","port":1886.0,"topic":"t"})", "h", 1883, false},
        address_case{R"({"broker":"mqtts://h","port":"99999","topic":"t"})", "h", 8883, true},
        // `host` is read only when `broker` is missing or not a string
        address_case{R"({"host":"fallback","topic":"t"})", "fallback", 1883, false},
        address_case{R"({"broker":7,"host":"fallback","topic":"t"})", "fallback", 1883, false},
        address_case{R"({"broker":"h :1890","topic":"t"})", "h", 1890, false},
        address_case{"{\"broker\":\"\u00a0h\u2003\",\"topic\":\"t\"}", "h", 1883, false},
        address_case{R"({"broker":"[::1]:1883","topic":"t"})", "::1", 1883, false}));

TEST(MqttAddressErrors, NameTheProblem) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"topic":"t"})", "MQTT broker host is required"},
      {R"({"broker":"   ","topic":"t"})", "MQTT broker host is required"},
      // an empty broker string is used as it stands, even with a host beside it
      {R"({"broker":"","host":"h","topic":"t"})", "MQTT broker host is required"},
      {R"({"broker":"mqtt://:1883","topic":"t"})", "MQTT broker host is required"},
      {R"({"broker":"10.0.0.5:","topic":"t"})", "Invalid MQTT port: "},
      {R"({"broker":"10.0.0.5:70000","topic":"t"})", "Invalid MQTT port: 70000"},
      {R"({"broker":"10.0.0.5:123456","topic":"t"})", "Invalid MQTT port: 123456"},
      {R"({"broker":"10.0.0.5:-1","topic":"t"})", "Invalid MQTT port: -1"},
      {R"({"broker":"MQTT://h","topic":"t"})", "Invalid MQTT port: //h"},
      {R"({"broker":"h: 1890","topic":"t"})", "Invalid MQTT port:  1890"},
      {R"({"broker":"h:+","topic":"t"})", "Invalid MQTT port: +"},
      {R"({"broker":"h","topic":"   "})", "MQTT topic is required"},
      {R"({"broker":"h","topic":5})", "MQTT topic is required"},
      {R"([1,2])", "MQTT broker host is required"},
      {R"("mqtt://h")", "MQTT broker host is required"},
  };
  for (const auto& [json, message] : cases) {
    const auto cfg = mqtt::parse_config(boost::json::parse(json), true);
    // Reading error() requires a failed result, so an unexpectedly accepted configuration ends the
    // test here.
    ASSERT_FALSE(cfg.has_value()) << json;
    EXPECT_EQ(cfg.error(), message) << json;
  }
}

TEST(MqttConfig, PayloadsCredentialsAndRetain) {
  const auto cfg = boost::json::parse(R"({"broker":"h","topic":" hall/t1/set ","payload_on":" 1 ",
      "payload_off":"   ","username":"  op  ","password":" secret ","retain":"TrUe"})");
  const auto on = mqtt::parse_config(cfg, true);
  const auto off = mqtt::parse_config(cfg, false);
  ASSERT_TRUE(on && off);
  EXPECT_EQ(on->topic, "hall/t1/set");
  EXPECT_EQ(on->payload, "1");
  EXPECT_EQ(off->payload, "OFF");  // blank falls back to the default
  EXPECT_EQ(on->username, "op");
  EXPECT_EQ(on->password, " secret ");  // passwords are taken exactly
  EXPECT_TRUE(on->retain);

  const auto bare =
      mqtt::parse_config(boost::json::parse(R"({"broker":"h","topic":"t","username":" ",
      "password":"","retain":"1"})"),
                         true);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->payload, "ON");
  EXPECT_FALSE(bare->username.has_value());
  EXPECT_FALSE(bare->password.has_value());
  EXPECT_FALSE(bare->retain);
}

TEST(MqttConnect, BytesForEachCredentialCombination) {
  const std::string id = "velmor-billiard-1700000000000";
  ASSERT_EQ(id.size(), 29u);
  const bytes header{0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04};
  EXPECT_EQ(mqtt::build_connect(id, std::nullopt, std::nullopt).value(),
            concat({{0x10, 0x29}, header, {0x02, 0x00, 0x1E, 0x00, 0x1D}, of(id)}));
  // a password without a username is not sent
  EXPECT_EQ(mqtt::build_connect(id, std::nullopt, "pw").value(),
            concat({{0x10, 0x29}, header, {0x02, 0x00, 0x1E, 0x00, 0x1D}, of(id)}));
  EXPECT_EQ(
      mqtt::build_connect(id, "op", std::nullopt).value(),
      concat(
          {{0x10, 0x2D}, header, {0x82, 0x00, 0x1E, 0x00, 0x1D}, of(id), {0x00, 0x02}, of("op")}));
  EXPECT_EQ(mqtt::build_connect(id, "op", "pw").value(), concat({{0x10, 0x31},
                                                                 header,
                                                                 {0xC2, 0x00, 0x1E, 0x00, 0x1D},
                                                                 of(id),
                                                                 {0x00, 0x02},
                                                                 of("op"),
                                                                 {0x00, 0x02},
                                                                 of("pw")}));
}

TEST(MqttConnect, StringLimitIs65535Bytes) {
  const std::string max(65535, 'u');
  const std::string over(65536, 'u');
  const auto ok = mqtt::build_connect("id", max, std::nullopt);
  ASSERT_TRUE(ok);
  // remaining length 10 + 4 + 65537 = 65551 -> 0x8F 0x80 0x04
  EXPECT_EQ(bytes(ok->begin(), ok->begin() + 4), (bytes{0x10, 0x8F, 0x80, 0x04}));
  EXPECT_EQ(ok->size(), 4u + 65551u);
  for (const auto& r :
       {mqtt::build_connect(over, std::nullopt, std::nullopt),
        mqtt::build_connect("id", over, std::nullopt), mqtt::build_connect("id", "op", over)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "MQTT string exceeds 65535 bytes");
  }
  // an over-long password without a username is not sent, so it cannot fail
  EXPECT_TRUE(mqtt::build_connect("id", std::nullopt, over));
}

TEST(MqttPublish, ExampleBytesAndRetainFlag) {
  // Remaining length 0x0F is 2 + 11 for the prefixed topic plus 2 for "ON". The payload has no
  // length of its own: it runs to the end of the packet.
  const bytes expected = concat({{0x30, 0x0F, 0x00, 0x0B}, of("hall/t1/set"), of("ON")});
  EXPECT_EQ(mqtt::build_publish("hall/t1/set", "ON", false).value(), expected);
  bytes retained = expected;
  // Retain is the lowest bit of the first byte; no other byte may change.
  retained[0] = 0x31;
  EXPECT_EQ(mqtt::build_publish("hall/t1/set", "ON", true).value(), retained);
}

TEST(MqttPublish, RemainingLengthAtEveryWidthCrossing) {
  // remaining length = 2 + topic (1 byte) + payload
  const std::pair<std::size_t, bytes> cases[] = {{127, {0x7F}},
                                                 {128, {0x80, 0x01}},
                                                 {16383, {0xFF, 0x7F}},
                                                 {16384, {0x80, 0x80, 0x01}},
                                                 {2097151, {0xFF, 0xFF, 0x7F}},
                                                 {2097152, {0x80, 0x80, 0x80, 0x01}}};
  for (const auto& [remaining, encoded] : cases) {
    const std::string payload(remaining - 3, 'p');
    const auto packet = mqtt::build_publish("t", payload, false).value();
    ASSERT_EQ(packet.size(), 1 + encoded.size() + remaining) << remaining;
    EXPECT_EQ(
        bytes(packet.begin() + 1, packet.begin() + 1 + static_cast<std::ptrdiff_t>(encoded.size())),
        encoded)
        << remaining;
    EXPECT_EQ(packet[1 + encoded.size()], 0x00) << remaining;  // topic length follows directly
    EXPECT_EQ(packet[2 + encoded.size()], 0x01) << remaining;
  }
  EXPECT_TRUE(mqtt::build_publish(std::string(65535, 't'), "", false));
  EXPECT_EQ(mqtt::build_publish(std::string(65536, 't'), "", false).error(),
            "MQTT string exceeds 65535 bytes");
}

TEST(MqttConnack, Table) {
  // An empty message marks a reply that must be accepted. The first two bytes must be exactly 0x20
  // 0x02, and a reply of three bytes is invalid too. The last byte is the return code: 1 to 5 have
  // their own texts, others are printed as an unsigned number, so 0xFF reads 255.
  const std::pair<bytes, std::string> cases[] = {
      {{0x20, 0x02, 0x00, 0x00}, ""},
      {{0x20, 0x02, 0x01, 0x00}, ""},  // session present is not looked at
      {{0x20, 0x02, 0x00, 0x01}, "MQTT: unacceptable protocol version"},
      {{0x20, 0x02, 0x00, 0x02}, "MQTT: client identifier rejected"},
      {{0x20, 0x02, 0x00, 0x03}, "MQTT: broker unavailable"},
      {{0x20, 0x02, 0x00, 0x04}, "MQTT: bad username or password"},
      {{0x20, 0x02, 0x00, 0x05}, "MQTT: not authorized"},
      {{0x20, 0x02, 0x00, 0x07}, "MQTT: connection refused (code 7)"},
      {{0x20, 0x02, 0x00, 0xFF}, "MQTT: connection refused (code 255)"},
      {{0x20, 0x03, 0x00, 0x00}, "MQTT: invalid CONNACK packet from broker"},
      {{0x21, 0x02, 0x00, 0x00}, "MQTT: invalid CONNACK packet from broker"},
      {{0x30, 0x02, 0x00, 0x00}, "MQTT: invalid CONNACK packet from broker"},
      {{0x20, 0x02, 0x00}, "MQTT: invalid CONNACK packet from broker"},
  };
  for (const auto& [reply, message] : cases) {
    const auto r = mqtt::parse_connack(reply);
    if (message.empty()) {
      EXPECT_TRUE(r.has_value()) << testing::PrintToString(reply);
    } else {
      ASSERT_FALSE(r.has_value()) << testing::PrintToString(reply);
      EXPECT_EQ(r.error(), message);
    }
  }
}

}  // namespace
