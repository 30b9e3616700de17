// How the HTTP relay turns a light configuration into a request, without any network.
#include "host/light_drivers/http_relay.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/json/parse.hpp>

namespace {
using velmor::light::http_relay::build_request;
using velmor::light::http_relay::prepared_request;

// A configuration and switch state with the whole request they must produce. Fields left out of
// expected keep their defaults, so a header or body that appears unasked fails the comparison.
struct request_case {
  const char* name;
  const char* config;
  bool on;
  prepared_request expected;
};

class BuildRequest : public testing::TestWithParam<request_case> {};

// Compares all four parts of the request, so each case also proves what must not be there.
TEST_P(BuildRequest, BuildsThePresetsRequest) {
  const auto& c = GetParam();
  const auto built = build_request(boost::json::parse(c.config), c.on);
  // The error text is evaluated only when the assertion fails, which matters because a successful
  // result holds no error to read.
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(built->method, c.expected.method);
  EXPECT_EQ(built->url, c.expected.url);
  EXPECT_EQ(built->auth_header, c.expected.auth_header);
  EXPECT_EQ(built->body, c.expected.body);
}

// Shorthand for the common case of a GET with neither an authorization header nor a body.
const prepared_request get(const char* url) { return {.method = "GET", .url = url}; }

INSTANTIATE_TEST_SUITE_P(
    Presets, BuildRequest,
    testing::Values(
        request_case{"generic_on", R"({"url":"http://10.0.0.9:8080/","pin":"3"})", true,
                     get("http://10.0.0.9:8080/?pin=3&state=1")},
        request_case{"generic_off",
                     R"({"preset":"generic","url":"http://10.0.0.9:8080/","pin":"3"})", false,
                     get("http://10.0.0.9:8080/?pin=3&state=0")},
        request_case{"generic_default_pin_and_many_slashes", R"({"url":"  http://h///  "})", true,
                     get("http://h/?pin=1&state=1")},
        request_case{"shelly_default_channel", R"({"preset":"shelly","url":"http://10.0.0.9"})",
                     true, get("http://10.0.0.9/relay/0?turn=on")},
        request_case{"shelly_off", R"({"preset":"shelly","url":"http://10.0.0.9","pin":1})", false,
                     get("http://10.0.0.9/relay/1?turn=off")},
        request_case{"tasmota_off", R"({"preset":"tasmota","url":"http://10.0.0.9","pin":"2"})",
                     false, get("http://10.0.0.9/cm?cmnd=Power2%20Off")},
        request_case{"tasmota_on_default", R"({"preset":"tasmota","url":"https://t.local"})", true,
                     get("https://t.local/cm?cmnd=Power1%20On")},
        request_case{"capital_shelly_is_generic", R"({"preset":"Shelly","url":"http://h"})", true,
                     get("http://h/?pin=1&state=1")},
        request_case{"blank_shelly_is_generic", R"({"preset":" shelly","url":"http://h"})", true,
                     get("http://h/?pin=1&state=1")},
        request_case{"unknown_preset_is_generic", R"({"preset":"esp32","url":"http://h"})", true,
                     get("http://h/?pin=1&state=1")},
        request_case{"numeric_preset_is_generic", R"({"preset":5,"url":"http://h"})", true,
                     get("http://h/?pin=1&state=1")},
        request_case{"negative_pin_falls_back",
                     R"({"preset":"shelly","url":"http://h","pin":"-1"})", true,
                     get("http://h/relay/0?turn=on")},
        request_case{"letters_pin_falls_back", R"({"url":"http://h","pin":"abc"})", true,
                     get("http://h/?pin=1&state=1")},
        request_case{"empty_pin_falls_back", R"({"preset":"tasmota","url":"http://h","pin":""})",
                     true, get("http://h/cm?cmnd=Power1%20On")},
        request_case{"base_with_query_appended_verbatim", R"({"url":"http://h:81/set?id=7"})", true,
                     get("http://h:81/set?id=7/?pin=1&state=1")},
        request_case{"custom_template_post",
                     R"({"preset":"custom","template":"http://h/{on_off}/{pin}","method":"post"})",
                     true,
                     {.method = "POST", .url = "http://h/on/1"}},
        request_case{
            "custom_template_post_off",
            R"({"preset":"custom","template":"http://h/{on_off}/{pin}","method":" Post "})",
            false,
            {.method = "POST", .url = "http://h/off/1"}},
        request_case{"custom_put",
                     R"({"preset":"custom","url":"http://h/x","method":"put"})",
                     true,
                     {.method = "PUT", .url = "http://h/x"}},
        request_case{"custom_delete_is_get",
                     R"({"preset":"custom","url":"http://h/x","method":"delete"})", true,
                     get("http://h/x")},
        request_case{"custom_patch_is_get",
                     R"({"preset":"custom","url":"http://h/x","method":"PATCH"})", true,
                     get("http://h/x")},
        request_case{
            "custom_empty_template_uses_url_with_placeholders",
            R"({"preset":"custom","template":"  ","url":" http://h/r{channel}/{ON_OFF}/ ","pin":4})",
            false, get("http://h/r4/OFF/")},
        request_case{
            "custom_json_body_and_auth",
            R"({"preset":"custom","url":"http://h/rpc","method":"POST","pin":"2","auth_header":"  Bearer abc ","body":" {\"id\":{channel},\"on\":{bool}} "})",
            true,
            {.method = "POST",
             .url = "http://h/rpc",
             .auth_header = "Bearer abc",
             .body = R"({"id":2,"on":true})"}},
        request_case{"custom_text_body_with_get",
                     R"({"preset":"custom","url":"http://h/c","body":"relay {state}"})",
                     false,
                     {.method = "GET", .url = "http://h/c", .body = "relay 0"}},
        request_case{"custom_blank_auth_and_body_are_none",
                     R"({"preset":"custom","url":"http://h/c","auth_header":" ","body":"\t"})",
                     true, get("http://h/c")},
        request_case{
            "other_presets_ignore_custom_keys",
            R"({"preset":"shelly","url":"http://h","method":"POST","auth_header":"x","body":"y","template":"http://z"})",
            true, get("http://h/relay/0?turn=on")}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing url, one that is not text and a configuration that is not an object all end in the
// same refusal as an empty address. Custom addresses get the same scheme check after the template
// or url has been chosen: a blank template falls back to "h/{pin}", which has no scheme.
TEST(BuildRequest, RefusesAddressesThatAreNotHttp) {
  const char* configs[] = {
      R"({"url":"http://"})",  // the slashes go, leaving "http:"
      R"({"url":"https:///"})",
      R"({"url":"HTTP://10.0.0.9"})",  // the scheme is compared byte for byte
      R"({"url":"10.0.0.9"})",
      R"({"url":"ftp://10.0.0.9"})",
      R"({"url":""})",
      R"({})",
      R"({"url":7})",
      R"([])",
      R"({"preset":"shelly","url":" "})",
      R"({"preset":"custom","template":"Http://h/{pin}"})",
      R"({"preset":"custom","template":" ","url":"h/{pin}"})",
  };
  for (const char* config : configs) {
    // Switching off must be refused just like switching on, since the address check does not
    // depend on the state.
    for (const bool on : {true, false}) {
      const auto built = build_request(boost::json::parse(config), on);
      // Stops here if a request was built after all, because error() may be read only when there
      // is no value.
      ASSERT_FALSE(built.has_value()) << config;
      // The message is compared in full because the callers' tests expect this exact text as the
      // outcome of a switch.
      EXPECT_EQ(built.error(), "Relay URL must start with http:// or https://") << config;
    }
  }
}

}  // namespace
