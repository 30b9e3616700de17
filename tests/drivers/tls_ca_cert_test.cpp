// The `ca_cert` setting read without any network: what counts as a certificate, what is refused
// with a clear text, and when the MQTT and HTTP relay configurations look at it at all.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "host/light_drivers/http_relay.h"
#include "host/light_drivers/mqtt.h"
#include "host/light_drivers/tls.h"
#include "support/test_pki.h"

namespace {

namespace json = boost::json;
using velmor::light::check_ca_pem;

// The certificates and keys are made on the first call and shared by all tests in this file.
// Callers get a const reference and copy what they want to change.
const velmor::testing::test_pki& pki() {
  static const auto made = velmor::testing::make_test_pki({"relay.test"}, {});
  return made;
}

// The search resumes behind the inserted text. That matters for "\n" to "\r\n", where the
// replacement contains the searched text and would otherwise be found again for ever. The searched
// text must not be empty, since an empty one matches everywhere.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(CaCert, ReadableCertificatesAreAccepted) {
  const auto& ca = pki().ca_certificate_pem;
  // One readable certificate is enough. Other PEM blocks and loose text around it are skipped, so
  // a user may paste a whole file.
  const std::pair<const char*, std::string> cases[] = {
      {"one CA", ca},
      {"CA and server certificate", ca + pki().server_certificate_pem},
      {"private key pasted before it", pki().server_key_pem + ca},
      {"text around the block", "the hall's CA:\n" + ca + "\n(expires 2030)\n"},
      {"CR LF line ends", replace_all(ca, "\n", "\r\n")},
  };
  for (const auto& [name, pem] : cases) {
    const auto r = check_ca_pem(pem);
    EXPECT_TRUE(r.has_value()) << name << ": " << r.error();
  }
}

TEST(CaCert, UnreadableTextIsRefusedWithAClearError) {
  const auto& ca = pki().ca_certificate_pem;
  // The encoded body starts after the first line break, behind the BEGIN line.
  const auto body_at = ca.find('\n') + 1;
  // AAAA is valid base64 for three zero bytes, so that row gets past decoding and fails as a
  // certificate. The cut one keeps 40 characters, a multiple of four, which decode cleanly to 30
  // bytes of an unfinished certificate. A broken block spoils the whole text even after a good
  // one. The binary row gives its length because it begins with a zero byte.
  const std::pair<const char*, std::string> cases[] = {
      {"no PEM at all", "hello"},
      {"only a private key", pki().server_key_pem},
      {"base64 that is not",
       "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n"},
      {"no end line", ca.substr(0, ca.find("-----END"))},
      {"base64 of no certificate",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
      {"cut in the middle", ca.substr(0, body_at + 40) + "\n-----END CERTIFICATE-----\n"},
      {"a good one, then a broken one",
       ca + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
      // Would make a default OpenSSL read ask for a passphrase on the terminal.
      {"claims to be encrypted",
       "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,"
       "00000000000000000000000000000000\n\nAAAAAAAAAAAAAAAAAAAAAA==\n-----END CERTIFICATE-----\n"},
      {"binary bytes", std::string("\0\xff\x30\x82-----BEGIN", 13)},
  };
  for (const auto& [name, pem] : cases) {
    const auto r = check_ca_pem(pem);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(r.error().starts_with(velmor::light::invalid_ca_prefix))
        << name << ": " << r.error();
    // The prefix alone would tell the user nothing, so some reason must follow it.
    EXPECT_GT(r.error().size(), velmor::light::invalid_ca_prefix.size() + 3)
        << name << ": " << r.error();
  }
  EXPECT_EQ(check_ca_pem("hello").error(), "Invalid CA certificate: no PEM certificate found");
}

// Only a TLS connection reads the setting; there it is trimmed, and a bad one fails the switch
// before anything is connected. Blank means absent.
TEST(CaCert, DriversReadItOnlyForTls) {
  const std::string ca = pki().ca_certificate_pem;
  // The configuration is taken by value, so each call adds ca_cert to its own copy and the base
  // objects below stay without one.
  const auto with = [](json::object cfg, const std::string& pem) {
    cfg["ca_cert"] = pem;
    return json::value(std::move(cfg));
  };
  const json::object mqtt_tls{{"broker", "mqtts://10.0.0.5"}, {"topic", "t"}};
  const json::object mqtt_plain{{"broker", "10.0.0.5"}, {"topic", "t"}};
  namespace mqtt = velmor::light::mqtt;
  // The PEM text ends in a line break, which trimming removes along with the added blanks; hence
  // the expected text is one character shorter.
  EXPECT_EQ(mqtt::parse_config(with(mqtt_tls, "  \n" + ca + "\n "), true)->ca_cert,
            ca.substr(0, ca.size() - 1));
  EXPECT_EQ(mqtt::parse_config(with(mqtt_tls, " \n "), true)->ca_cert, std::nullopt);
  EXPECT_EQ(mqtt::parse_config(mqtt_tls, true)->ca_cert, std::nullopt);
  // Without TLS the setting is not even checked, so unreadable text left in it does not stop a
  // plain connection.
  EXPECT_EQ(mqtt::parse_config(with(mqtt_plain, "garbage"), true)->ca_cert, std::nullopt);
  EXPECT_EQ(mqtt::parse_config(with(mqtt_tls, "garbage"), true).error(),
            "Invalid CA certificate: no PEM certificate found");
  // TLS can also be asked for by this flag, given as a string, when the broker address has no
  // scheme. The bad certificate is then refused just as with mqtts.
  json::object use_tls = mqtt_plain;
  use_tls["use_tls"] = "true";
  EXPECT_FALSE(mqtt::parse_config(with(use_tls, "garbage"), true).has_value());

  namespace relay = velmor::light::http_relay;
  const json::object https{{"url", "https://10.0.0.6"}};
  const json::object http{{"url", "http://10.0.0.6"}};
  // This preset has no url here, so the https in its template is what makes the setting count.
  const json::object custom_https{{"preset", "custom"}, {"template", "https://10.0.0.6/{on_off}"}};
  EXPECT_EQ(relay::build_request(with(https, ca), true)->ca_cert, ca.substr(0, ca.size() - 1));
  EXPECT_EQ(relay::build_request(with(custom_https, ca), false)->ca_cert,
            ca.substr(0, ca.size() - 1));
  EXPECT_EQ(relay::build_request(with(http, "garbage"), true)->ca_cert, std::nullopt);
  // An empty setting is no error even over https; it leaves the request without a CA of its own.
  EXPECT_EQ(relay::build_request(with(https, ""), true)->ca_cert, std::nullopt);
  EXPECT_EQ(relay::build_request(with(custom_https, "garbage"), true).error(),
            "Invalid CA certificate: no PEM certificate found");
}

}  // namespace
