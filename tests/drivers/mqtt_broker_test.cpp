// MQTT driver against a real mosquitto broker: plain, with a password file, and over TLS with a
// certificate from a throw-away CA.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "host/light_drivers/mqtt.h"
#include "host/light_drivers/tls.h"
#include "peers/mqtt_mosquitto.h"

namespace mqtt = velmor::light::mqtt;
using namespace std::chrono_literals;
using velmor::testing::mosquitto_broker;
using velmor::testing::mqtt_subscriber;

namespace {

boost::json::value config_for(std::string broker, boost::json::object extra = {}) {
  boost::json::object cfg{{"broker", std::move(broker)}, {"topic", "hall/t1/set"}};
  for (const auto& member : extra) cfg[member.key()] = member.value();
  return cfg;
}

TEST(MqttBroker, SubscriberSeesTopicPayloadAndRetainForOnAndOff) {
  mosquitto_broker broker;
  const std::string address = "127.0.0.1:" + std::to_string(broker.port());
  {
    mqtt_subscriber live(broker.port(), "hall/#");
    const auto cfg = config_for(address, {{"payload_on", "1"}, {"payload_off", "0"}});
    ASSERT_EQ(mqtt::toggle(cfg, true), velmor::light::outcome{});
    ASSERT_EQ(mqtt::toggle(cfg, false), velmor::light::outcome{});
    const auto on = live.next(5s);
    const auto off = live.next(5s);
    ASSERT_TRUE(on && off);
    EXPECT_EQ(on->topic, "hall/t1/set");
    EXPECT_EQ(on->payload, "1");
    EXPECT_EQ(off->payload, "0");
    EXPECT_FALSE(on->retain);
  }
  // A message published without retain is not kept: a later subscriber gets nothing.
  EXPECT_FALSE(mqtt_subscriber(broker.port(), "hall/#").next(300ms).has_value());

  // With retain the broker keeps the last state and hands it, flagged retained, to whoever
  // subscribes later: that is how a relay that reconnects learns its state.
  const auto retained = config_for("mqtt://" + address + "/", {{"retain", "true"}});
  ASSERT_EQ(mqtt::toggle(retained, true), velmor::light::outcome{});
  ASSERT_EQ(mqtt::toggle(retained, false), velmor::light::outcome{});
  const auto late = mqtt_subscriber(broker.port(), "hall/#").next(5s);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->topic, "hall/t1/set");
  EXPECT_EQ(late->payload, "OFF");
  EXPECT_TRUE(late->retain);
}

// mosquitto 2 answers wrong or missing credentials of an MQTT 3.1.1 client with CONNACK code 5
// (not authorised); code 4 it sends only for a missing client certificate (see the TLS test).
TEST(MqttBroker, PasswordFileAcceptsTheAccountAndRefusesWrongCredentials) {
  mosquitto_broker broker({.account = std::pair<std::string, std::string>{"hall", "s3cret pass"}});
  const std::string address = "127.0.0.1:" + std::to_string(broker.port());
  mqtt_subscriber live(broker.port(), "hall/#", std::pair<std::string, std::string>{"hall", "s3cret pass"});

  EXPECT_EQ(mqtt::toggle(config_for(address, {{"username", " hall "}, {"password", "s3cret pass"}}), true),
            velmor::light::outcome{});
  const auto got = live.next(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "ON");

  const boost::json::object refused[] = {
      {{"username", "hall"}, {"password", "wrong"}},
      {{"username", "hall"}, {"password", " s3cret pass"}},  // the password is not trimmed
      {{"username", "nobody"}, {"password", "s3cret pass"}},
      {{"password", "s3cret pass"}},  // no username: the password is not sent
  };
  for (const auto& extra : refused) {
    const auto r = mqtt::toggle(config_for(address, extra), true);
    ASSERT_FALSE(r) << boost::json::serialize(extra);
    EXPECT_EQ(r.error(), "MQTT: not authorized") << boost::json::serialize(extra);
  }
  EXPECT_FALSE(live.next(300ms).has_value());
}

TEST(MqttBroker, TlsVerifiesTheChainAndTheHostName) {
  const auto pki = velmor::testing::make_test_pki();
  // One listener whose certificate names 127.0.0.1, one whose certificate names another host.
  auto identity = pki.issue("identity", "IP:127.0.0.1");
  identity.identity_ca = pki.ca_cert;
  mosquitto_broker broker({.tls = {pki.issue("good", "IP:127.0.0.1"),
                                   pki.issue("elsewhere", "DNS:broker.elsewhere.test"), identity}});
  const std::string good = "mqtts://127.0.0.1:" + std::to_string(broker.tls_port(0));
  const std::string elsewhere = "127.0.0.1:" + std::to_string(broker.tls_port(1));
  const auto is_handshake_failure = [](const velmor::light::outcome& r) {
    return !r && (r.error().starts_with("MQTT write CONNECT failed: ") ||
                  r.error().starts_with("MQTT flush CONNECT failed: "));
  };

  // The throw-away CA is not a public root: refused before any MQTT byte is exchanged.
  const auto untrusted = mqtt::toggle(config_for(good), true);
  EXPECT_TRUE(is_handshake_failure(untrusted)) << (untrusted ? "success" : untrusted.error());

#ifdef VELMOR_TEST_HOOKS
  ASSERT_TRUE(velmor::light::testing::add_trust_anchor_pem(pki.ca_pem));
  mqtt_subscriber live(broker.port(), "hall/#");
  EXPECT_EQ(mqtt::toggle(config_for(good), true), velmor::light::outcome{});
  const auto got = live.next(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "ON");

  // Same CA, valid chain, but the certificate is for another name.
  const auto mismatch = mqtt::toggle(config_for(elsewhere, {{"use_tls", "true"}}), true);
  EXPECT_TRUE(is_handshake_failure(mismatch)) << (mismatch ? "success" : mismatch.error());
  EXPECT_FALSE(live.next(300ms).has_value());

  // A listener that wants a client certificate as the identity refuses us with code 4.
  const auto no_identity = mqtt::toggle(
      config_for("tls://127.0.0.1:" + std::to_string(broker.tls_port(2)), {{"username", "hall"}}), true);
  ASSERT_FALSE(no_identity);
  EXPECT_EQ(no_identity.error(), "MQTT: bad username or password");
#else
  GTEST_SKIP() << "needs the drivers built with test hooks";
#endif
}

}  // namespace
