#pragma once
// Tuya cloud light driver: a fresh access token, then one signed device command that sets the
// switch data point, both through the regional OpenAPI endpoint. Reading back is the same token
// and one signed device status request.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "host/light_drivers/dispatch.h"

namespace velmor::light::tuya {

struct config {
  std::string device_id;
  std::string access_key;
  std::string secret_key;
  std::string region;       // as stored (trimmed); lower-cased only when the endpoint is chosen
  std::string switch_code;  // "switch_1" when empty
};

inline constexpr std::string_view token_path = "/v1.0/token?grant_type=1";

// Reads the configuration; fails when device id, access key or secret key is empty.
std::expected<config, std::string> parse_config(const boost::json::value& cfg);

// "https://openapi.tuya<region>.com" for us, cn and in (after trimming and lower-casing);
// Central Europe for everything else.
std::string region_base_url(std::string_view region);

// HMAC-SHA256 over client id + token (when given) + time stamp + the string to sign, as 64
// upper-case hex digits. The string to sign is method, the body's SHA-256 in lower-case hex, an
// empty signed-headers line, and the path with its query.
std::string sign(std::string_view secret, std::string_view client_id,
                 std::optional<std::string_view> access_token, std::string_view timestamp,
                 std::string_view method, std::string_view path, std::string_view body);

// {"commands":[{"code":<switch code>,"value":<on>}]}, compact, members in alphabetical order.
std::string command_body(std::string_view switch_code, bool on);

// The access token from the token answer's body, or the failure text for the user.
std::expected<std::string, std::string> parse_token_reply(std::string_view body);

// Success when the command answer's `success` is the JSON true.
outcome parse_command_reply(std::string_view body);

// The driver entry: token request, then the command. Each request is bounded by 5 seconds.
boost::asio::awaitable<outcome> toggle(const boost::json::value& cfg, bool on);

// "/v1.0/devices/<device id>/status".
std::string status_path(std::string_view device_id);

// The switch data point's state in a device status answer: `success` true and a `result` entry
// whose `code` is the switch code and whose `value` is a boolean.
reading parse_status_reply(std::string_view body, std::string_view switch_code);

// Token request, then the signed status request. Each request is bounded by 5 seconds.
boost::asio::awaitable<reading> read(const boost::json::value& cfg);

#ifdef VELMOR_TEST_HOOKS
namespace testing {
// Sends every request to `base` (e.g. "http://127.0.0.1:PORT") instead of the region's
// endpoint; an empty text restores the real endpoints. Only test builds have this.
void set_base_url_override(std::string base);
}  // namespace testing
#endif

}  // namespace velmor::light::tuya
