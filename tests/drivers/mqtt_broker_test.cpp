// MQTT driver against a real mosquitto broker: plain, with a password file, and over TLS with a
// certificate from a throw-away CA.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "host/light_drivers/mqtt.h"
#include "host/light_drivers/tls.h"
#include "peers/mqtt_mosquitto.h"
#include "peers/resolver_override.h"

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
  mqtt_subscriber live(broker.port(), "hall/#",
                       std::pair<std::string, std::string>{"hall", "s3cret pass"});

  EXPECT_EQ(mqtt::toggle(config_for(address, {{"username", " hall "}, {"password", "s3cret pass"}}),
                         true),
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
      config_for("tls://127.0.0.1:" + std::to_string(broker.tls_port(2)), {{"username", "hall"}}),
      true);
  ASSERT_FALSE(no_identity);
  EXPECT_EQ(no_identity.error(), "MQTT: bad username or password");
#else
  GTEST_SKIP() << "needs the drivers built with test hooks";
#endif
}

// A hall's own broker: its CA, or its self-signed certificate, pasted into `ca_cert` is all the
// trust that device gets; the name in the certificate is still checked.
TEST(MqttBroker, CaCertIsTheOnlyTrustForThatBroker) {
  const auto pki = velmor::testing::make_test_pki();
  const auto self = pki.self_signed("self", "IP:127.0.0.1");
  mosquitto_broker broker({.tls = {pki.issue("own", "IP:127.0.0.1"),
                                   pki.issue("named", "DNS:broker.elsewhere.test"), self}});
  const std::string own = "mqtts://127.0.0.1:" + std::to_string(broker.tls_port(0));
  const std::string named = "mqtts://127.0.0.1:" + std::to_string(broker.tls_port(1));
  const std::string self_signed = "mqtts://127.0.0.1:" + std::to_string(broker.tls_port(2));
  const std::string self_pem = velmor::testing::read_text(self.certfile);
  mqtt_subscriber live(broker.port(), "hall/#");

  struct {
    const char* name;
    std::string broker;
    std::string ca_cert;
    const char* failure;  // nullptr: published
  } cases[] = {
      {"own CA", own, pki.ca_pem, nullptr},
      {"self-signed certificate", self_signed, self_pem, nullptr},
      {"no ca_cert: public roots only", own, "", "unable to get local issuer certificate"},
      {"no ca_cert, self-signed", self_signed, "", "self-signed certificate"},
      {"another certificate than the broker's", own, self_pem,
       "unable to get local issuer certificate"},
      {"right CA, wrong name", named, pki.ca_pem, "address mismatch"},
  };
  for (const auto& c : cases) {
    const auto r = mqtt::toggle(config_for(c.broker, {{"ca_cert", c.ca_cert}}), true);
    if (c.failure == nullptr) {
      ASSERT_EQ(r, velmor::light::outcome{}) << c.name << ": " << r.error();
      const auto got = live.next(5s);
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->payload, "ON");
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with("MQTT write CONNECT failed: ") ||
                r.error().starts_with("MQTT flush CONNECT failed: "))
        << c.name << ": " << r.error();
    EXPECT_NE(r.error().find(c.failure), std::string::npos) << c.name << ": " << r.error();
  }
  EXPECT_FALSE(live.next(300ms).has_value());
}

#ifdef VELMOR_TEST_HOOKS
// A name that resolves to IPv6 first, for a broker that listens on IPv4 only.
TEST(MqttBroker, TriesEveryAddressTheNameResolvesTo) {
  mosquitto_broker broker;  // 127.0.0.1 only
  const auto cfg = config_for("broker.hall.test:" + std::to_string(broker.port()));
  {
    const velmor::testing::resolver_override v6_only({"::1"});
    const auto r = mqtt::toggle(cfg, true);
    ASSERT_FALSE(r) << "the broker must not answer on ::1 for this test to mean anything";
    EXPECT_TRUE(r.error().starts_with("MQTT connect failed: ")) << r.error();
  }
  const velmor::testing::resolver_override v6_first({"::1", "127.0.0.1"});
  mqtt_subscriber live(broker.port(), "hall/#");
  ASSERT_EQ(mqtt::toggle(cfg, true), velmor::light::outcome{});
  const auto got = live.next(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "ON");
}
#endif

}  // namespace
