// The HTTP client's pure parts: URL splitting, status texts, and which names TLS can verify.
#include <gtest/gtest.h>

#include <string>

#include "host/light_drivers/http_status.h"
#include "host/light_drivers/http_url.h"
#include "host/light_drivers/tls.h"

namespace {
using velmor::light::http::parse_url;

TEST(ParseUrl, SplitsWhatTheRequestNeeds) {
  struct {
    const char* url;
    bool tls;
    const char* host;
    unsigned port;
    const char* host_header;
    const char* target;
  } cases[] = {
      {"http://10.0.0.9", false, "10.0.0.9", 80, "10.0.0.9", "/"},
      {"http://10.0.0.9/?pin=1&state=1", false, "10.0.0.9", 80, "10.0.0.9", "/?pin=1&state=1"},
      {"http://10.0.0.9?pin=1", false, "10.0.0.9", 80, "10.0.0.9", "/?pin=1"},
      {"https://relay.local:8443/a/b", true, "relay.local", 8443, "relay.local:8443", "/a/b"},
      {"https://openapi.tuyaeu.com/v1.0/token?grant_type=1", true, "openapi.tuyaeu.com", 443,
       "openapi.tuyaeu.com", "/v1.0/token?grant_type=1"},
      {"HTTP://h:80/x", false, "h", 80, "h", "/x"},
      {"http://h:/x", false, "h", 80, "h", "/x"},
      {"http://[::1]:8080/x", false, "::1", 8080, "[::1]:8080", "/x"},
      {"http://[fe80::1]/", false, "fe80::1", 80, "[fe80::1]", "/"},
      {"http://h/cm?cmnd=Power1%20On", false, "h", 80, "h", "/cm?cmnd=Power1%20On"},
      {"http://h/say hello?x={y}|z\"", false, "h", 80, "h", "/say%20hello?x=%7By%7D%7Cz%22"},
      {"http://h/\xC3\xA9", false, "h", 80, "h", "/%C3%A9"},
      {"http://h/x#frag", false, "h", 80, "h", "/x"},
      {"http://h/set?id=7/?pin=1&state=1", false, "h", 80, "h", "/set?id=7/?pin=1&state=1"},
  };
  for (const auto& c : cases) {
    const auto parts = parse_url(c.url);
    ASSERT_TRUE(parts.has_value()) << c.url << ": " << parts.error();
    EXPECT_EQ(parts->tls, c.tls) << c.url;
    EXPECT_EQ(parts->host, c.host) << c.url;
    EXPECT_EQ(parts->port, c.port) << c.url;
    EXPECT_EQ(parts->host_header, c.host_header) << c.url;
    EXPECT_EQ(parts->target, c.target) << c.url;
    EXPECT_FALSE(parts->basic_auth.has_value()) << c.url;
  }
}

TEST(ParseUrl, CredentialsInTheAddressBecomeBasicAuth) {
  const auto parts = parse_url("http://admin:p%40ss@10.0.0.9/relay/0?turn=on");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->host, "10.0.0.9");
  EXPECT_EQ(parts->basic_auth, "Basic YWRtaW46cEBzcw==");  // admin:p@ss
}

TEST(ParseUrl, RefusesWhatCannotBeSent) {
  struct {
    const char* url;
    const char* error;
  } cases[] = {
      {"10.0.0.9/x", "Invalid URL: missing scheme"},
      {"ftp://h/x", "Invalid URL: unsupported scheme ftp"},
      {"http://", "Invalid URL: empty host"},
      {"http:///x", "Invalid URL: empty host"},
      {"http://:80/", "Invalid URL: empty host"},
      {"http://user@/", "Invalid URL: empty host"},
      {"http://h:65536/", "Invalid URL: invalid port"},
      {"http://h:123456/", "Invalid URL: invalid port"},
      {"http://h:8o/", "Invalid URL: invalid port"},
      {"http://h:-1/", "Invalid URL: invalid port"},
      {"http://a b/", "Invalid URL: invalid host"},
      {"http://h\r\nX: y/", "Invalid URL: invalid host"},
      {"http://[::1/", "Invalid URL: unterminated IPv6 address"},
      {"http://[zz]/", "Invalid URL: invalid IPv6 address"},
      {"http://[::1]x/", "Invalid URL: invalid host"},
  };
  for (const auto& c : cases) {
    const auto parts = parse_url(c.url);
    ASSERT_FALSE(parts.has_value()) << c.url;
    EXPECT_EQ(parts.error(), c.error) << c.url;
  }
}

TEST(StatusText, UsesTheRegisteredPhrase) {
  using velmor::light::http::status_text;
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(302), "302 Found");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
  EXPECT_EQ(status_text(999), "999 <unknown status code>");
}

TEST(TlsHostName, AcceptsDnsNamesAndIpLiteralsOnly) {
  using velmor::light::valid_tls_host_name;
  for (const char* ok : {"broker.example.com", "localhost", "a-b_c.x", "10.0.0.5", "::1", "fe80::1",
                         "example.com.", "xn--bcher-kva.example"}) {
    EXPECT_TRUE(valid_tls_host_name(ok)) << ok;
  }
  for (const char* bad : {"", ".", "-a.com", "a-.com", "a..com", "a b", "10.0.0.300", "1.2.3",
                          "h\xC3\xA9.com", "a/b", "host:1"}) {
    EXPECT_FALSE(valid_tls_host_name(bad)) << bad;
  }
  EXPECT_FALSE(valid_tls_host_name(std::string(64, 'a') + ".com"));
}

}  // namespace
