// The HTTP relay against a real HTTP server on loopback.
#include "host/light_drivers/http_relay.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "host/light_drivers/tls.h"
#include "peers/http_peer.h"
#include "support/free_port.h"
#include "support/run_async.h"
#include "support/test_pki.h"

namespace {
namespace json = boost::json;
using velmor::light::outcome;
using velmor::testing::canned_response;
using velmor::testing::http_peer;
using velmor::testing::run_async;

// Parses the configuration and waits for the switch to finish, so tests can look at the peer's
// records straight afterwards.
outcome switch_light(const std::string& config, bool on) {
  return run_async(velmor::light::http_relay::toggle(json::parse(config), on));
}

// One switch and the request the device must see. The two header fields tell an absent header,
// nullptr, from one that is present but empty.
struct wire_case {
  const char* name;
  const char* config;  // "{B}" stands for the peer's base URL
  bool on;
  const char* method;
  const char* target;
  const char* authorization;  // nullptr: no such header
  const char* content_type;   // nullptr: no such header
  const char* body;
};

class RelayOnTheWire : public testing::TestWithParam<wire_case> {};

// Covers the step after the request is built: what the HTTP client really puts on the connection,
// including headers it adds itself.
TEST_P(RelayOnTheWire, DeviceReceivesTheRequest) {
  const auto& c = GetParam();
  http_peer peer;
  std::string config = c.config;
  // The peer's port is known only at run time, so the address is put in here. Every configuration
  // must contain "{B}"; without it find gives npos and replace throws. Only the first occurrence
  // is filled.
  config.replace(config.find("{B}"), 3, peer.base_url());

  const auto result = switch_light(config, c.on);
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto requests = peer.requests();
  // Exactly one request: a second would mean that the switch was repeated.
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests.front();
  EXPECT_EQ(req.method, c.method);
  EXPECT_EQ(req.target, c.target);
  // The Host header must carry the port as well, because the peer does not listen on the default
  // one.
  EXPECT_EQ(req.header("Host"), "127.0.0.1:" + std::to_string(peer.port()));
  // A string must not be built from nullptr, so an expected absence is turned into nullopt first.
  EXPECT_EQ(req.header("Authorization"),
            c.authorization ? std::optional<std::string>(c.authorization) : std::nullopt);
  EXPECT_EQ(req.header("Content-Type"),
            c.content_type ? std::optional<std::string>(c.content_type) : std::nullopt);
  EXPECT_EQ(req.body, c.body);
}

// The content type follows the body after its placeholders are filled: {"id":5,"on":true} and [0]
// are sent as application/json, while "relay=ON" gets no content type. The body templates
// themselves are not valid JSON, so testing them before filling would give another answer. A body
// is sent even with GET. In the bearer case no pin is given, so "/x?{pin}" becomes "/x?1".
INSTANTIATE_TEST_SUITE_P(
    Presets, RelayOnTheWire,
    testing::Values(
        wire_case{"generic", R"({"url":"{B}/","pin":"3"})", true, "GET", "/?pin=3&state=1", nullptr,
                  nullptr, ""},
        wire_case{"generic_off", R"({"url":"{B}","pin":"3"})", false, "GET", "/?pin=3&state=0",
                  nullptr, nullptr, ""},
        wire_case{"shelly", R"({"preset":"shelly","url":"{B}"})", true, "GET", "/relay/0?turn=on",
                  nullptr, nullptr, ""},
        wire_case{"tasmota", R"({"preset":"tasmota","url":"{B}","pin":"2"})", false, "GET",
                  "/cm?cmnd=Power2%20Off", nullptr, nullptr, ""},
        wire_case{
            "custom_post_json_with_auth",
            R"({"preset":"custom","template":"{B}/rpc/{on_off}","method":"post","pin":"5","auth_header":"Basic dTpw","body":"{\"id\":{channel},\"on\":{bool}}"})",
            true, "POST", "/rpc/on", "Basic dTpw", "application/json", R"({"id":5,"on":true})"},
        wire_case{"custom_put_array_body",
                  R"({"preset":"custom","url":"{B}/s","method":"PUT","body":"[{state}]"})", false,
                  "PUT", "/s", nullptr, "application/json", "[0]"},
        wire_case{"custom_text_body_sent_with_get",
                  R"({"preset":"custom","url":"{B}/c","body":"relay={ON_OFF}"})", true, "GET", "/c",
                  nullptr, nullptr, "relay=ON"},
        wire_case{"custom_bearer_without_body",
                  R"({"preset":"custom","url":"{B}/x?{pin}","auth_header":"Bearer t0k"})", true,
                  "GET", "/x?1", "Bearer t0k", nullptr, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Any status from 200 to 299 is a success, tested at both ends and at 204. The error is made of
// the status and its standard phrase, with a fixed text for a number such as 599 that has none.
// The reply's body never appears in it.
TEST(HttpRelay, AnswersOutsideTwoHundredsFailWithStatusAndPhrase) {
  struct {
    unsigned status;
    const char* error;  // nullptr: success
  } cases[] = {
      {200, nullptr},
      {204, nullptr},
      {299, nullptr},
      {301, "HTTP 301 Moved Permanently"},  // redirects are not followed
      {404, "HTTP 404 Not Found"},
      {500, "HTTP 500 Internal Server Error"},
      {599, "HTTP 599 <unknown status code>"},
      {401, "HTTP 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    // A new peer for each case, so its handler can refer to c, which lives as long as the peer
    // does.
    http_peer peer(
        [&](const auto&) { return canned_response{.status = c.status, .body = "ignored"}; });
    const auto result = switch_light(R"({"url":")" + peer.base_url() + R"("})", true);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.status << ": " << result.error();
    } else {
      // Without this stop, error() would be read from a result that holds a value.
      ASSERT_FALSE(result.has_value()) << c.status;
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// A connection that is never made has its own prefix, which keeps it apart from an HTTP status or
// a timeout.
TEST(HttpRelay, RefusedConnectionGivesTheClientsText) {
  const auto port = velmor::testing::free_port();  // nothing listens there any more
  const auto result =
      switch_light(R"({"url":"http://127.0.0.1:)" + std::to_string(port) + R"("})", true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "HTTP connect failed: Connection refused");
}

// The peer takes the request and then stays silent, so the time runs out while waiting for the
// reply, not while connecting. The test really waits for the limit, but checks the message and not
// the elapsed time.
TEST(HttpRelay, SilentDeviceTimesOutAfterFiveSeconds) {
  http_peer peer([](const auto&) { return canned_response{.never_answer = true}; });
  const auto result = switch_light(R"({"url":")" + peer.base_url() + R"("})", true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "HTTP request timed out after 5 seconds");
  // The request did arrive, and it was not sent again after the timeout.
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST(HttpRelay, UnusableUrlsFailWithTheClientsTextAndNoConnection) {
  http_peer peer;
  const auto port = std::to_string(peer.port());
  struct {
    std::string config;
    const char* error;
  } cases[] = {
      {R"({"preset":"custom","template":"http://"})", "Invalid URL: empty host"},
      {R"({"preset":"custom","template":"http://127.0.0.1:99999/"})", "Invalid URL: invalid port"},
      {R"({"preset":"custom","template":"http://bad host/"})", "Invalid URL: invalid host"},
      {R"({"preset":"custom","url":"http://127.0.0.1:)" + port +
           R"(/","auth_header":"a\r\nX-Injected: 1"})",
       "Invalid HTTP header value: Authorization"},
      {R"({"url":"ftp://127.0.0.1:)" + port + R"("})",
       "Relay URL must start with http:// or https://"},
  };
  for (const auto& c : cases) {
    const auto result = switch_light(c.config, true);
    ASSERT_FALSE(result.has_value()) << c.config;
    EXPECT_EQ(result.error(), c.error) << c.config;
  }
  // The cases that carry the peer's port would have reached it, so zero connections shows that
  // they were refused beforehand.
  EXPECT_EQ(peer.connections(), 0);
}

// The 600 ms delay keeps the first exchange open long enough for the second to start. Both
// coroutines use config, which is a local of the test and outlives them because both futures are
// awaited first.
TEST(HttpRelay, TwoSwitchesToASlowDeviceAreInFlightTogether) {
  http_peer peer(
      [](const auto&) { return canned_response{.delay = std::chrono::milliseconds(600)}; });
  const auto config = json::parse(R"({"url":")" + peer.base_url() + R"("})");
  boost::asio::thread_pool pool(2);
  auto first = boost::asio::co_spawn(pool, velmor::light::http_relay::toggle(config, true),
                                     boost::asio::use_future);
  auto second = boost::asio::co_spawn(pool, velmor::light::http_relay::toggle(config, false),
                                      boost::asio::use_future);
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  pool.join();
  EXPECT_EQ(peer.connections(), 2);
  // This is the real proof of overlap: two switches made one after the other would also give two
  // connections, but never two open at once.
  EXPECT_EQ(peer.max_open_connections(), 2);
}

// Each refused server fails for one reason only. The stranger's certificate has the right names
// but an unknown CA; the other one comes from a trusted CA but names a different host.
TEST(HttpRelay, HttpsVerifiesTheDeviceCertificate) {
  // Trusted only through the test hook; never part of the shipped trust store.
  const auto trusted = velmor::testing::make_test_pki({"localhost"}, {"127.0.0.1"});
  // Made with the same names as the trusted one, yet its CA is a different one, so trust cannot
  // rest on the names.
  const auto stranger = velmor::testing::make_test_pki({"localhost"}, {"127.0.0.1"});
  const auto other_name = velmor::testing::make_test_pki({"relay.example"}, {});
  ASSERT_TRUE(velmor::light::testing::add_trust_anchor_pem(trusted.ca_certificate_pem).has_value());
  ASSERT_TRUE(
      velmor::light::testing::add_trust_anchor_pem(other_name.ca_certificate_pem).has_value());

  http_peer good(
      {}, velmor::testing::tls_identity{trusted.server_certificate_pem, trusted.server_key_pem});
  const auto port = std::to_string(good.port());
  // The certificate lists the address and the host name separately, and either must be accepted
  // when it is the one in the URL.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    const auto ok =
        switch_light(R"({"url":"https://)" + std::string(host) + ":" + port + R"("})", true);
    EXPECT_TRUE(ok.has_value()) << host << ": " << ok.error();
  }

  http_peer unknown_ca(
      {}, velmor::testing::tls_identity{stranger.server_certificate_pem, stranger.server_key_pem});
  const auto untrusted = switch_light(R"({"url":")" + unknown_ca.base_url() + R"("})", true);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().starts_with("TLS handshake failed: ")) << untrusted.error();
  EXPECT_NE(untrusted.error().find("unable to get local issuer certificate"), std::string::npos)
      << untrusted.error();

  http_peer wrong_name({}, velmor::testing::tls_identity{other_name.server_certificate_pem,
                                                         other_name.server_key_pem});
  const auto mismatch = switch_light(R"({"url":")" + wrong_name.base_url() + R"("})", true);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(mismatch.error().starts_with("TLS handshake failed: ")) << mismatch.error();
  EXPECT_NE(mismatch.error().find("mismatch"), std::string::npos) << mismatch.error();
  // Connections were opened, but the handshake failed before any HTTP was sent, so no switch
  // command reached a server that was not verified.
  EXPECT_EQ(unknown_ca.requests().size() + wrong_name.requests().size(), 0u);
}

// A relay with its own CA: the PEM in `ca_cert` is the only trust for that request, the name is
// still checked, and a certificate setting that cannot be read stops the switch before any
// connection.
TEST(HttpRelay, HttpsTrustsTheCaCertGivenForTheDevice) {
  // Both CAs are new and are not added as trust anchors, so success here can come only from the
  // ca_cert setting.
  const auto own = velmor::testing::make_test_pki({"localhost"}, {"127.0.0.1"});
  const auto named = velmor::testing::make_test_pki({"relay.example"}, {});
  http_peer device({},
                   velmor::testing::tls_identity{own.server_certificate_pem, own.server_key_pem});
  http_peer elsewhere(
      {}, velmor::testing::tls_identity{named.server_certificate_pem, named.server_key_pem});
  // Serializing through an object escapes the line breaks of the PEM text, which pasting it into a
  // JSON literal would not do.
  const auto config = [](const std::string& url, const std::string& ca_cert) {
    return json::serialize(json::object{{"url", url}, {"ca_cert", ca_cert}});
  };
  const auto localhost_url = "https://localhost:" + std::to_string(device.port());

  // Blank space around the PEM is accepted, and an empty ca_cert acts as if none were given. The
  // last two cases separate the two checks: the wrong CA fails on the issuer, while the right CA
  // with a certificate for another host fails on the name.
  struct {
    const char* name;
    std::string url;
    std::string ca_cert;
    const char* failure;  // nullptr: switched
  } cases[] = {
      {"own CA", device.base_url(), own.ca_certificate_pem, nullptr},
      {"own CA, by name", localhost_url, "\n" + own.ca_certificate_pem + "  ", nullptr},
      {"no ca_cert", device.base_url(), "", "unable to get local issuer certificate"},
      {"another CA", device.base_url(), named.ca_certificate_pem,
       "unable to get local issuer certificate"},
      {"right CA, wrong name", elsewhere.base_url(), named.ca_certificate_pem, "mismatch"},
  };
  // Counts the expected successes, two in this table, for comparison with the requests the device
  // received. Failed handshakes add none.
  std::size_t switched = 0;
  for (const auto& c : cases) {
    const auto result = switch_light(config(c.url, c.ca_cert), true);
    if (c.failure == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
      ++switched;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_TRUE(result.error().starts_with("TLS handshake failed: "))
        << c.name << ": " << result.error();
    EXPECT_NE(result.error().find(c.failure), std::string::npos)
        << c.name << ": " << result.error();
  }
  EXPECT_EQ(device.requests().size(), switched);
  EXPECT_TRUE(elsewhere.requests().empty());

  // The refused handshakes above also opened connections, so the count is taken now and compared
  // afterwards instead of being expected to be zero.
  const int connections = device.connections();
  // The BEGIN and END lines are in place but the content between them cannot be decoded. This must
  // give its own error and not fall back to the default trust, as an empty setting does.
  const auto garbled =
      switch_light(config(device.base_url(),
                          "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----"),
                   true);
  ASSERT_FALSE(garbled.has_value());
  EXPECT_TRUE(garbled.error().starts_with("Invalid CA certificate: ")) << garbled.error();
  EXPECT_EQ(device.connections(), connections);
}

}  // namespace
