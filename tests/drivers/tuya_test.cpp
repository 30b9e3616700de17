// The Tuya driver against a local fake of the OpenAPI, reached through the test-only base-URL
// hook. The fake checks nothing itself: the tests verify what it recorded.
#include "host/light_drivers/tuya.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <boost/json/parse.hpp>

#include "peers/http_peer.h"
#include "support/free_port.h"
#include "support/run_async.h"

namespace {
namespace json = boost::json;
namespace tuya = velmor::light::tuya;
using velmor::testing::canned_response;
using velmor::testing::http_peer;
using velmor::testing::recorded_request;

// The token at-42 must come back in the access_token header of the second request and inside its
// signed text.
const std::string good_token =
    R"({"success":true,"result":{"access_token":"at-42","expire_time":7200},"t":1})";
const std::string good_command = R"({"success":true,"result":true,"t":1})";

// Each step succeeds by default, so a test names only the step it wants to break. Naming a step
// replaces its whole response: a body left out then comes from canned_response, not from the good
// answers here.
struct fake_openapi {
  canned_response token{.status = 200, .body = good_token};
  canned_response command{.status = 200, .body = good_command};
  canned_response status{.status = 200,
                         .body = R"({"success":true,"result":[{"code":"switch_1","value":true}]})"};
};

// Serves the token and command paths of the OpenAPI; everything else is 404.
http_peer start_fake(const fake_openapi& script) {
  // The script is captured by copy because callers pass temporaries, as in start_fake({}), while
  // the peer goes on answering after this function returns.
  return http_peer([script](const recorded_request& req) {
    if (req.method == "GET" && req.target == "/v1.0/token?grant_type=1") return script.token;
    // Commands and status reads share this path prefix, so the method tells them apart. The rest
    // of the path is not looked at here; the tests compare the recorded target.
    if (req.method == "POST" && req.target.starts_with("/v1.0/devices/")) return script.command;
    if (req.method == "GET" && req.target.ends_with("/status")) return script.status;
    return canned_response{.status = 404};
  });
}

velmor::light::outcome switch_light(const http_peer& fake, const std::string& config, bool on) {
  // The override belongs to the driver, not to this call, so it is set just before the request and
  // reset after it. Two of these calls must not overlap.
  tuya::testing::set_base_url_override(fake.base_url());
  auto result = velmor::testing::run_async(tuya::toggle(json::parse(config), on));
  tuya::testing::set_base_url_override("");
  return result;
}

// Takes an address instead of a fake, so that a test can also point the driver at a port where
// nothing listens.
velmor::light::reading read_light(const std::string& base, const std::string& config) {
  tuya::testing::set_base_url_override(base);
  auto result = velmor::testing::run_async(tuya::read(json::parse(config)));
  tuya::testing::set_base_url_override("");
  return result;
}

// The key is placed between single quotes in a shell command, so it must not contain one itself.
std::string hmac_hex_upper(const std::string& key, const std::string& message) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("velmor-tuya-msg-" + std::to_string(::getpid()) + ".bin");
  // The temporary stream closes here, before openssl reads the file.
  std::ofstream(path, std::ios::binary) << message;
  FILE* pipe =
      ::popen(("openssl dgst -sha256 -r -hmac '" + key + "' " + path.string()).c_str(), "r");
  char out[128] = {};
  const auto n = std::fread(out, 1, sizeof out - 1, pipe);
  ::pclose(pipe);
  std::filesystem::remove(path);
  // Keeps the 64 digest digits and drops the file name. Shorter output is kept as it is and then
  // fails the comparison.
  std::string hex(out, std::min<std::size_t>(n, 64));
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

std::string sha256_hex(const std::string& data) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("velmor-tuya-body-" + std::to_string(::getpid()) + ".bin");
  std::ofstream(path, std::ios::binary) << data;
  // The digest stays in lowercase as openssl prints it, because that is how it stands in the
  // signed text; only the final signature is uppercase.
  FILE* pipe = ::popen(("openssl dgst -sha256 -r " + path.string()).c_str(), "r");
  char out[128] = {};
  const auto n = std::fread(out, 1, sizeof out - 1, pipe);
  ::pclose(pipe);
  std::filesystem::remove(path);
  return {out, std::min<std::size_t>(n, 64)};
}

bool is_unix_ms(const std::string& t) {
  // Unix time in milliseconds has 13 digits from 2001 until 2286. A time in seconds has 10 and
  // would be refused.
  return t.size() == 13 && t.find_first_not_of("0123456789") == std::string::npos;
}

// The blanks around the values are deliberate: the tests expect bf01dev, ak-1 and sk-9 in the
// requests and signatures, so the driver has to trim them.
const std::string config =
    R"({"device_id":" bf01dev ","access_key":" ak-1 ","secret_key":" sk-9 "})";

TEST(TuyaDriver, TokenThenSignedCommandWithHeadersInOrder) {
  const auto fake = start_fake({});
  const auto result = switch_light(fake, config, true);
  // The text after << is evaluated only when the assertion fails, so error() is not read from a
  // successful result.
  ASSERT_TRUE(result.has_value()) << result.error();

  const auto requests = fake.requests();
  // This has to stop the test on failure, as both requests are accessed by index below.
  ASSERT_EQ(requests.size(), 2u);
  const auto& token = requests[0];
  EXPECT_EQ(token.method, "GET");
  EXPECT_EQ(token.target, "/v1.0/token?grant_type=1");
  // The whole list is compared, so order counts and extra headers fail. There is no access_token
  // yet, and no content header since this GET has no body.
  EXPECT_EQ(token.header_names(),
            (std::vector<std::string>{"Host", "client_id", "sign", "t", "sign_method"}));
  EXPECT_EQ(token.header("client_id"), "ak-1");
  EXPECT_EQ(token.header("sign_method"), "HMAC-SHA256");
  EXPECT_EQ(token.body, "");
  // A missing header becomes an empty text, which the format check then reports, instead of an
  // access to an empty optional.
  const auto t1 = token.header("t").value_or("");
  EXPECT_TRUE(is_unix_ms(t1)) << t1;
  // No token is part of this text: the client id is followed directly by the time, then the
  // method, the hash of the empty body, an empty line and the path with its query.
  EXPECT_EQ(token.header("sign"), hmac_hex_upper("sk-9", "ak-1" + t1 + "GET\n" + sha256_hex("") +
                                                             "\n\n/v1.0/token?grant_type=1"));

  const auto& command = requests[1];
  const std::string body = R"({"commands":[{"code":"switch_1","value":true}]})";
  EXPECT_EQ(command.method, "POST");
  EXPECT_EQ(command.target, "/v1.0/devices/bf01dev/commands");
  EXPECT_EQ(command.header_names(),
            (std::vector<std::string>{"Host", "client_id", "access_token", "sign", "t",
                                      "sign_method", "Content-Type", "Content-Length"}));
  EXPECT_EQ(command.header("client_id"), "ak-1");
  EXPECT_EQ(command.header("access_token"), "at-42");
  EXPECT_EQ(command.header("sign_method"), "HMAC-SHA256");
  EXPECT_EQ(command.header("Content-Type"), "application/json");
  EXPECT_EQ(command.body, body);
  const auto t2 = command.header("t").value_or("");
  EXPECT_TRUE(is_unix_ms(t2)) << t2;
  // This compares texts, which matches the order of the numbers because both have just been
  // checked to be 13 digits. Equal values are allowed, as both requests may fall in the same
  // millisecond.
  EXPECT_GE(t2, t1);
  // The token from the first answer now stands right after the client id, "ak-1at-42". The hash
  // covers the body text compared above, so signing other bytes than those sent would fail.
  EXPECT_EQ(command.header("sign"),
            hmac_hex_upper("sk-9", "ak-1at-42" + t2 + "POST\n" + sha256_hex(body) + "\n\n" +
                                       "/v1.0/devices/bf01dev/commands"));
}

TEST(TuyaDriver, OffSendsFalseWithTheConfiguredSwitchCode) {
  const auto fake = start_fake({});
  const auto result = switch_light(
      fake, R"({"device_id":"d1","access_key":"a","secret_key":"s","switch_code":"switch_led"})",
      false);
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The configured code replaces switch_1, and switching off is the same command with false, not
  // another request.
  EXPECT_EQ(requests[1].body, R"({"commands":[{"code":"switch_led","value":false}]})");
}

TEST(TuyaDriver, EveryFailureOfTheCloudReachesTheUser) {
  const std::string html = "<html><body>502 Bad Gateway</body></html>";
  // Only the address of this text matters. The table marks a case by using this variable, and the
  // check below compares pointers, so writing the literal "json" in the table would not be a
  // reliable marker.
  static const char* const json_reader = "json";
  struct {
    const char* name;
    fake_openapi script;
    const char* error;  // nullptr: success; json_reader: the JSON reader's own message
    // A failure at the token step must leave this at 1, which shows that no command goes out
    // without a token. Cases that reach the command have 2.
    std::size_t requests;
  } cases[] = {
      {"token_401", {.token = {.status = 401, .body = "{}"}}, "Tuya auth HTTP 401 Unauthorized", 1},
      {"token_599", {.token = {.status = 599}}, "Tuya auth HTTP 599 <unknown status code>", 1},
      {"token_html", {.token = {.status = 200, .body = html}}, json_reader, 1},
      {"token_msg",
       {.token = {.body = R"({"success":false,"msg":"sign invalid","code":1004})"}},
       "sign invalid",
       1},
      {"token_no_msg",
       {.token = {.body = R"({"success":false})"}},
       "Tuya authentication failed",
       1},
      {"token_success_text",
       {.token = {.body = R"({"success":"true","result":{"access_token":"x"}})"}},
       "Tuya authentication failed",
       1},
      {"token_missing",
       {.token = {.body = R"({"success":true,"result":{}})"}},
       "Tuya response missing access_token",
       1},
      {"command_500",
       {.command = {.status = 500}},
       "Tuya command HTTP 500 Internal Server Error",
       2},
      {"command_html", {.command = {.body = html}}, json_reader, 2},
      {"command_msg",
       {.command = {.body = R"({"success":false,"msg":"device is offline"})"}},
       "device is offline",
       2},
      {"command_no_msg",
       {.command = {.body = R"({"success":false,"result":true})"}},
       "Tuya command rejected",
       2},
      {"command_result_false",
       {.command = {.body = R"({"success":true,"result":false})"}},
       nullptr,
       2},
  };
  for (const auto& c : cases) {
    // A new fake for each case starts with an empty record, so the request count belongs to this
    // case alone.
    const auto fake = start_fake(c.script);
    const auto result = switch_light(fake, config, true);
    EXPECT_EQ(fake.requests().size(), c.requests) << c.name;
    // The two markers have to be handled before the last branch, which takes the pointer for the
    // expected error text.
    if (c.error == json_reader) {
      // The JSON reader's own message, not one of the driver's texts.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_FALSE(result.error().empty()) << c.name;
      EXPECT_FALSE(result.error().starts_with("Tuya")) << c.name << ": " << result.error();
    } else if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

TEST(TuyaDriver, IncompleteKeysSendNothing) {
  const auto fake = start_fake({});
  // JSON turns \t into a tab, so the secret consists of blanks only and counts as missing after
  // trimming.
  const auto result =
      switch_light(fake, R"({"device_id":"d","access_key":"a","secret_key":" \t "})", true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Tuya requires Device ID, Access Key, and Secret Key");
  // Counts connections, not requests: the keys must be checked before the driver even connects.
  EXPECT_EQ(fake.connections(), 0);
}

TEST(TuyaDriver, SilentCloudTimesOut) {
  // Only the token step is silent, so the time limit is met on the first request.
  const auto fake = start_fake({.token = {.never_answer = true}});
  const auto result = switch_light(fake, config, true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "HTTP request timed out after 5 seconds");
}

// The status read: the same token, then one signed GET of the device status; the answer's
// switch data point is the light's state. Nothing is commanded.
TEST(TuyaDriver, StatusReadIsSignedAndJudgedByTheSwitchCode) {
  using velmor::light::light_state;
  const struct {
    std::string name;
    std::string body;
    unsigned status;
    // No value means that the read must fail with the error given in the next field.
    std::optional<light_state> state;
    std::string error;
  } cases[] = {
      {"on", R"({"success":true,"result":[{"code":"switch_1","value":true}]})", 200,
       light_state::on, ""},
      {"off", R"({"success":true,"result":[{"code":"switch_1","value":false}]})", 200,
       light_state::off, ""},
      {"malformed", R"({"success":true,"result":"offline"})", 200, std::nullopt,
       "Tuya status has no switch_1 switch"},
      {"refused", R"({"success":false,"msg":"device is offline"})", 200, std::nullopt,
       "device is offline"},
      {"http", "", 503, std::nullopt, "Tuya status HTTP 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    // The token answer keeps its good default, so each case gets past the first step and is
    // decided by the status answer.
    const auto fake = start_fake({.status = {.status = c.status, .body = c.body}});
    const auto result = read_light(fake.base_url(), config);
    // Asks whether a state is expected at all, not whether the light is on: the "off" case also
    // takes this branch.
    if (c.state) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
      EXPECT_EQ(*result, *c.state) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
    const auto requests = fake.requests();
    // Holds for the failing cases too, because each of them fails on the second request.
    ASSERT_EQ(requests.size(), 2u) << c.name;
    const auto& status = requests[1];
    EXPECT_EQ(status.method, "GET");
    EXPECT_EQ(status.target, "/v1.0/devices/bf01dev/status");
    EXPECT_EQ(status.header("access_token"), "at-42");
    const auto t = status.header("t").value_or("");
    // Signed like the command, with the token after the client id, but as a GET without a body, so
    // the hash is that of empty data.
    EXPECT_EQ(status.header("sign"),
              hmac_hex_upper("sk-9", "ak-1at-42" + t + "GET\n" + sha256_hex("") + "\n\n" +
                                         "/v1.0/devices/bf01dev/status"));
  }
  // A cloud that cannot be reached.
  const auto unreachable =
      read_light("http://127.0.0.1:" + std::to_string(velmor::testing::free_port()), config);
  // The port comes from free_port and no fake is started on it, so the connection itself fails.
  // Only the start of the message is compared; the reason after it is left open.
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().starts_with("HTTP connect failed: ")) << unreachable.error();
}

}  // namespace
