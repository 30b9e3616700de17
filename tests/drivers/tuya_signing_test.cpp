// Tuya OpenAPI request signing, endpoints and bodies, checked without any network.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json/parse.hpp>

#include "host/light_drivers/tuya.h"

namespace {
namespace tuya = velmor::light::tuya;

// The OpenSSL command line computes the reference values, independently of the driver's code.
std::string openssl_dgst(const std::string& args, const std::string& data) {
  // The process id keeps test processes that run at once apart. Calls within one process reuse the
  // same path, so they must not overlap.
  const auto path = std::filesystem::temp_directory_path() /
                    ("velmor-tuya-" + std::to_string(::getpid()) + ".bin");
  // The stream is a temporary and closes at the end of this statement, so the data is on file
  // before openssl opens it.
  std::ofstream(path, std::ios::binary) << data;
  // With -r the digest comes first on the output line and the file name after it. The arguments
  // pass through a shell, which is why the caller puts the secret in single quotes.
  const std::string command = "openssl dgst -sha256 -r " + args + " " + path.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  char out[256] = {};
  const auto n = std::fread(out, 1, sizeof out - 1, pipe);
  ::pclose(pipe);
  std::filesystem::remove(path);
  // A SHA-256 digest is 32 bytes, so 64 hex digits; the cut drops the file name. If openssl
  // printed nothing, the result is empty and the caller's comparison fails.
  return std::string(out, n).substr(0, 64);
}

std::string upper(std::string text) {
  // The inner cast is needed because toupper is undefined for negative values other than EOF, and
  // a plain char may be negative.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The SHA-256 digest of zero bytes, a fixed value that checks the openssl helper itself.
const std::string empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(TuyaSign, MatchesAnIndependentHmac) {
  const std::string long_secret(100, 'k');  // longer than the HMAC block: hashed first
  const std::string body = R"({"commands":[{"code":"switch_1","value":true}]})";
  struct {
    std::string secret;
    // Without a value the request is signed with no token, as the token request must be: it is the
    // one that fetches the token.
    std::optional<std::string> token;
    std::string method;
    std::string path;
    std::string body;
  } cases[] = {
      {"s3cr3t", std::nullopt, "GET", "/v1.0/token?grant_type=1", ""},
      {"s3cr3t", "tok-123", "POST", "/v1.0/devices/bf01/commands", body},
      {long_secret, "tok-123", "POST", "/v1.0/devices/bf01/commands", body},
  };
  for (const auto& c : cases) {
    const std::string t = "1700000000123";
    const auto content_hash = openssl_dgst("", c.body);
    // If openssl is absent or prints something else, this fails on the digest first and shows that
    // the reference, not the driver, is at fault.
    if (c.body.empty()) {
      EXPECT_EQ(content_hash, empty_sha256);
    }
    // The two line breaks leave an empty line between hash and path. The first case gives "GET",
    // the hash, the empty line, then "/v1.0/token?grant_type=1", with the query included.
    const auto string_to_sign = c.method + "\n" + content_hash + "\n\n" + c.path;
    // The parts are joined with no separator, so the second case starts
    // "client-idtok-1231700000000123POST". Without a token, the time follows the client id
    // directly.
    const auto message = "client-id" + c.token.value_or("") + t + string_to_sign;
    // openssl prints lowercase digits while the driver's signature is uppercase, so the reference
    // is converted before comparing.
    const auto expected = upper(openssl_dgst("-hmac '" + c.secret + "'", message));

    // The optional string is turned into an optional view by hand. The view points into the case
    // table, which outlives the call.
    const auto signature = tuya::sign(
        c.secret, "client-id", c.token ? std::optional<std::string_view>(*c.token) : std::nullopt,
        t, c.method, c.path, c.body);
    EXPECT_EQ(signature, expected) << c.method << " " << c.path;
    EXPECT_EQ(signature.size(), 64u);
    // No position found means that no character lies outside the uppercase hex digits.
    EXPECT_EQ(signature.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  }
}

TEST(TuyaRegion, ChoosesThePublishedEndpoint) {
  // Blanks at the ends and letter case are ignored, then the whole word must match: " US " is the
  // US endpoint, but "u s" and "usa" are not. What matches no listed region gets the EU endpoint.
  struct {
    const char* region;
    const char* url;
  } cases[] = {
      {"us", "https://openapi.tuyaus.com"},  {" US ", "https://openapi.tuyaus.com"},
      {"cn", "https://openapi.tuyacn.com"},  {"CN", "https://openapi.tuyacn.com"},
      {"in", "https://openapi.tuyain.com"},  {"\tIn\n", "https://openapi.tuyain.com"},
      {"eu", "https://openapi.tuyaeu.com"},  {"EU", "https://openapi.tuyaeu.com"},
      {"", "https://openapi.tuyaeu.com"},    {"weu", "https://openapi.tuyaeu.com"},
      {"u s", "https://openapi.tuyaeu.com"}, {"usa", "https://openapi.tuyaeu.com"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tuya::region_base_url(c.region), c.url) << '"' << c.region << '"';
}

TEST(TuyaConfig, ReadsAndChecksTheKeys) {
  const auto full = tuya::parse_config(boost::json::parse(
      R"({"device_id":" bf01 ","access_key":" ak ","secret_key":" sk ","region":" US ","switch_code":" switch_2 "})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->device_id, "bf01");
  EXPECT_EQ(full->access_key, "ak");
  EXPECT_EQ(full->secret_key, "sk");
  // The region is judged by the endpoint it leads to, so the test does not fix whether parsing or
  // the lookup does the trimming.
  EXPECT_EQ(tuya::region_base_url(full->region), "https://openapi.tuyaus.com");
  EXPECT_EQ(full->switch_code, "switch_2");

  // The optional keys never make a configuration fail here: a region of the wrong type leads to
  // the EU endpoint, and a blank switch code becomes switch_1.
  const auto defaults = tuya::parse_config(boost::json::parse(
      R"({"device_id":"d","access_key":"a","secret_key":"s","region":5,"switch_code":"  "})"));
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(tuya::region_base_url(defaults->region), "https://openapi.tuyaeu.com");
  EXPECT_EQ(defaults->switch_code, "switch_1");

  // Blank, absent, empty and non-text required keys, and a document that is no object, all end in
  // the same message.
  for (const char* incomplete : {
           R"({"device_id":"d","access_key":"a","secret_key":"   "})",
           R"({"device_id":"d","access_key":"a"})",
           R"({"device_id":"","access_key":"a","secret_key":"s"})",
           R"({"device_id":"d","access_key":7,"secret_key":"s"})",
           R"("d")",
       }) {
    const auto parsed = tuya::parse_config(boost::json::parse(incomplete));
    ASSERT_FALSE(parsed.has_value()) << incomplete;
    EXPECT_EQ(parsed.error(), "Tuya requires Device ID, Access Key, and Secret Key");
  }
}

TEST(TuyaCommandBody, IsCompactJsonWithTheCodeEscaped) {
  // The body is compared as text, not as parsed JSON, so an added space or a changed key order
  // fails.
  EXPECT_EQ(tuya::command_body("switch_1", true),
            R"({"commands":[{"code":"switch_1","value":true}]})");
  EXPECT_EQ(tuya::command_body("switch_1", false),
            R"({"commands":[{"code":"switch_1","value":false}]})");
  // The quote, the backslash and the line break all need escaping. Parsing the body back checks
  // that they survive without fixing which escape form is used.
  const auto odd = tuya::command_body("a\"b\\c\n", true);
  EXPECT_EQ(boost::json::parse(odd).at("commands").at(0).at("code").as_string(), "a\"b\\c\n");
}

TEST(TuyaReplies, OnlyTheBooleanTrueCountsAsSuccess) {
  // Each body goes through both parsers, because the same answer can mean different things:
  // "result":false lacks a token but is a success for a command. A msg is passed on only when it
  // is text; otherwise each parser uses its own message.
  struct {
    const char* body;
    const char* token_error;    // nullptr: the token "T"
    const char* command_error;  // nullptr: success
  } cases[] = {
      {R"({"success":true,"result":{"access_token":"T","expire_time":7200}})", nullptr, nullptr},
      {R"({"success":true,"result":false})", "Tuya response missing access_token", nullptr},
      {R"({"success":true,"result":{}})", "Tuya response missing access_token", nullptr},
      {R"({"success":true,"result":{"access_token":5}})", "Tuya response missing access_token",
       nullptr},
      {R"({"success":false,"msg":"sign invalid","code":1004})", "sign invalid", "sign invalid"},
      {R"({"success":false})", "Tuya authentication failed", "Tuya command rejected"},
      {R"({"success":false,"msg":1004})", "Tuya authentication failed", "Tuya command rejected"},
      {R"({"success":"true","msg":"as text"})", "as text", "as text"},
      {R"({"result":{"access_token":"T"}})", "Tuya authentication failed", "Tuya command rejected"},
      {R"([true])", "Tuya authentication failed", "Tuya command rejected"},
  };
  for (const auto& c : cases) {
    const auto token = tuya::parse_token_reply(c.body);
    if (c.token_error == nullptr) {
      // This must stop the test on failure, since the next line reads the token out of the result.
      ASSERT_TRUE(token.has_value()) << c.body;
      EXPECT_EQ(*token, "T");
    } else {
      ASSERT_FALSE(token.has_value()) << c.body;
      EXPECT_EQ(token.error(), c.token_error) << c.body;
    }
    const auto command = tuya::parse_command_reply(c.body);
    if (c.command_error == nullptr) {
      EXPECT_TRUE(command.has_value()) << c.body;
    } else {
      ASSERT_FALSE(command.has_value()) << c.body;
      EXPECT_EQ(command.error(), c.command_error) << c.body;
    }
  }
}

TEST(TuyaReplies, NonJsonAnswersGiveTheJsonReadersMessage) {
  // A web page, no content at all and an object cut off before its closing brace. The reader's
  // exact wording is left open; both parsers only have to pass on the same text.
  for (const char* body : {"<html><body>Bad gateway</body></html>", "", "{\"success\":true"}) {
    const auto token = tuya::parse_token_reply(body);
    ASSERT_FALSE(token.has_value());
    EXPECT_FALSE(token.error().empty());
    EXPECT_FALSE(token.error().starts_with("Tuya")) << token.error();
    EXPECT_EQ(tuya::parse_command_reply(body).error(), token.error());
  }
}

}  // namespace
