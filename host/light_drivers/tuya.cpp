/*
 * Switches a Tuya device on or off, or reads its switch state, over the cloud API with coroutines.
 * Both toggle and read turn the stored JSON into a config, pick the regional endpoint, fetch a
 * token with fetch_token, send one signed request and hand the body to a pure parser. A failure at
 * any step ends the sequence and comes back as the text of an unexpected value. No token or
 * connection state is kept here between calls.
 */
#include "host/light_drivers/tuya.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "host/light_drivers/config_fields.h"
#include "host/light_drivers/http_client.h"
#include "host/light_drivers/http_status.h"

namespace velmor::light::tuya {
namespace {

namespace json = boost::json;

#ifdef VELMOR_TEST_HOOKS
// Returned by reference, so that the test setter can write the same function-local static that
// base_url_for reads.
std::string& base_url_override() {
  static std::string base;
  return base;
}
#endif

std::string base_url_for(std::string_view region) {
#ifdef VELMOR_TEST_HOOKS
  if (!base_url_override().empty()) return base_url_override();
#endif
  return region_base_url(region);
}

// The member `success` must be the JSON true; anything else (false, "true", absent) is not.
bool succeeded(const json::value& answer) {
  // Parsers rely on this check: once it has returned true the answer is known to be an object, so
  // they call as_object() without testing again.
  const auto* object = answer.if_object();
  if (object == nullptr) return false;
  const auto* flag = object->if_contains("success");
  return flag != nullptr && flag->is_bool() && flag->get_bool();
}

// Prefers the service's own explanation. A `msg` that is absent or not a string gives the
// fallback, as does an answer that is no object; an empty string `msg` is passed on as it is.
std::string message_or(const json::value& answer, std::string_view fallback) {
  const auto* object = answer.if_object();
  const auto* msg = object != nullptr ? object->if_contains("msg") : nullptr;
  if (msg != nullptr && msg->is_string()) return std::string(msg->as_string());
  return std::string(fallback);
}

// Uses the error_code overload, so malformed, truncated or empty text becomes an error value
// instead of an exception inside a coroutine.
std::expected<json::value, std::string> parse_json(std::string_view body) {
  boost::system::error_code ec;
  auto value = json::parse(body, ec);
  if (ec) return std::unexpected(ec.message());
  return value;
}

}  // namespace

std::expected<config, std::string> parse_config(const json::value& cfg) {
  config out;
  out.device_id = trimmed_field(cfg, "device_id");
  out.access_key = trimmed_field(cfg, "access_key");
  out.secret_key = trimmed_field(cfg, "secret_key");
  if (out.device_id.empty() || out.access_key.empty() || out.secret_key.empty()) {
    return std::unexpected("Tuya requires Device ID, Access Key, and Secret Key");
  }
  // Only a string region is taken from the configuration; a missing, null or numeric one becomes
  // "eu". Unknown text is not refused here, because region_base_url maps it to the European
  // endpoint.
  const auto* object = cfg.if_object();
  const auto* region = object != nullptr ? object->if_contains("region") : nullptr;
  out.region = (region != nullptr && region->is_string()) ? trimmed_field(cfg, "region") : "eu";
  out.switch_code = trimmed_field(cfg, "switch_code");
  if (out.switch_code.empty()) out.switch_code = "switch_1";
  return out;
}

std::string region_base_url(std::string_view region) {
  std::string key(trim(region));
  // Lower-cases ASCII letters only, independent of the locale: " US " is trimmed to "US" and then
  // matches "us".
  for (auto& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (key == "us") return "https://openapi.tuyaus.com";
  if (key == "cn") return "https://openapi.tuyacn.com";
  if (key == "in") return "https://openapi.tuyain.com";
  return "https://openapi.tuyaeu.com";
}

// The text is assembled by hand to keep the member order fixed, while json::serialize adds the
// quotes and escapes the switch code. For "switch_1" and true it gives
// {"commands":[{"code":"switch_1","value":true}]}.
std::string command_body(std::string_view switch_code, bool on) {
  return R"({"commands":[{"code":)" + json::serialize(json::string(switch_code)) + R"(,"value":)" +
         (on ? "true" : "false") + "}]}";
}

std::expected<std::string, std::string> parse_token_reply(std::string_view body) {
  auto answer = parse_json(body);
  if (!answer) return std::unexpected(answer.error());
  if (!succeeded(*answer))
    return std::unexpected(message_or(*answer, "Tuya authentication failed"));
  const auto* result = answer->as_object().if_contains("result");
  const auto* token = (result != nullptr && result->is_object())
                          ? result->as_object().if_contains("access_token")
                          : nullptr;
  // Covers a `result` that is absent or no object as well as a token of the wrong type, since both
  // leave `token` null or not a string.
  if (token == nullptr || !token->is_string()) {
    return std::unexpected("Tuya response missing access_token");
  }
  return std::string(token->as_string());
}

outcome parse_command_reply(std::string_view body) {
  auto answer = parse_json(body);
  if (!answer) return std::unexpected(answer.error());
  if (!succeeded(*answer)) return std::unexpected(message_or(*answer, "Tuya command rejected"));
  return {};
}

namespace {

// A new token for every light command: nothing is remembered between them.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_token(
    const config& conf, const std::string& base) {
  // Read once, because the signed time stamp and the "t" header must be identical for the
  // signature to match. There is no token yet, so sign gets nullopt, and the body it signs is
  // empty.
  const auto token_time = unix_ms();
  http::request token_req{.method = "GET", .url = base + std::string(token_path)};
  token_req.headers = {
      {"client_id", conf.access_key},
      {"sign",
       sign(conf.secret_key, conf.access_key, std::nullopt, token_time, "GET", token_path, "")},
      {"t", token_time},
      {"sign_method", "HMAC-SHA256"},
  };
  auto token_answer = co_await http::send(std::move(token_req), http::body_mode::read_on_success);
  if (!token_answer) co_return std::unexpected(token_answer.error());
  // The status is judged before the body, so an HTML error page is reported as its HTTP status and
  // not as a JSON syntax error. A 2xx answer can still carry a refusal, which parse_token_reply
  // detects.
  if (token_answer->status < 200 || token_answer->status > 299) {
    co_return std::unexpected("Tuya auth HTTP " + http::status_text(token_answer->status));
  }
  co_return parse_token_reply(token_answer->body);
}

}  // namespace

// The coroutine starts only when awaited, so `cfg` must still be alive then. It is read once,
// before the first suspension; afterwards only the local copy in `conf` is used.
boost::asio::awaitable<outcome> toggle(const json::value& cfg, bool on) {
  const auto conf = parse_config(cfg);
  if (!conf) co_return std::unexpected(conf.error());
  const auto base = base_url_for(conf->region);
  // `conf` and `base` are passed by reference and live in this coroutine's frame, which outlasts
  // the awaited call.
  auto token = co_await fetch_token(*conf, base);
  if (!token) co_return std::unexpected(token.error());

  const auto path = "/v1.0/devices/" + conf->device_id + "/commands";
  auto body = command_body(conf->switch_code, on);
  // Taken after the token has arrived, so the time spent waiting for it does not age this
  // signature.
  const auto command_time = unix_ms();
  http::request command_req{.method = "POST", .url = base + path};
  command_req.headers = {
      {"client_id", conf->access_key},
      {"access_token", *token},
      {"sign", sign(conf->secret_key, conf->access_key, *token, command_time, "POST", path, body)},
      {"t", command_time},
      {"sign_method", "HMAC-SHA256"},
      {"Content-Type", "application/json"},
  };
  // Moved only after sign has read it above: the bytes sent must be exactly the bytes that were
  // hashed.
  command_req.body = std::move(body);
  auto command_answer =
      co_await http::send(std::move(command_req), http::body_mode::read_on_success);
  if (!command_answer) co_return std::unexpected(command_answer.error());
  if (command_answer->status < 200 || command_answer->status > 299) {
    co_return std::unexpected("Tuya command HTTP " + http::status_text(command_answer->status));
  }
  co_return parse_command_reply(command_answer->body);
}

std::string status_path(std::string_view device_id) {
  return "/v1.0/devices/" + std::string(device_id) + "/status";
}

reading parse_status_reply(std::string_view body, std::string_view switch_code) {
  auto answer = parse_json(body);
  if (!answer) return std::unexpected(answer.error());
  if (!succeeded(*answer))
    return std::unexpected(message_or(*answer, "Tuya status request failed"));
  const auto* result = answer->as_object().if_contains("result");
  if (result != nullptr && result->is_array()) {
    for (const auto& point : result->get_array()) {
      const auto* object = point.if_object();
      if (object == nullptr) continue;
      const auto* code = object->if_contains("code");
      // Entries of other data points are skipped. With countdown_1 = 0 followed by switch_1 =
      // true, and switch_1 wanted, the first is passed over and the second gives on.
      if (code == nullptr || !code->is_string() || code->get_string() != switch_code) continue;
      const auto* value = object->if_contains("value");
      // The first entry with the right code decides. If its value is not a boolean, the search
      // stops and the error below is returned.
      if (value == nullptr || !value->is_bool()) break;
      return value->get_bool() ? light_state::on : light_state::off;
    }
  }
  return std::unexpected("Tuya status has no " + std::string(switch_code) + " switch");
}

// Follows the same sequence as toggle, with a GET whose signature covers an empty body. The same
// lifetime rule holds for `cfg`.
boost::asio::awaitable<reading> read(const json::value& cfg) {
  const auto conf = parse_config(cfg);
  if (!conf) co_return std::unexpected(conf.error());
  const auto base = base_url_for(conf->region);
  auto token = co_await fetch_token(*conf, base);
  if (!token) co_return std::unexpected(token.error());

  const auto path = status_path(conf->device_id);
  const auto status_time = unix_ms();
  http::request status_req{.method = "GET", .url = base + path};
  status_req.headers = {
      {"client_id", conf->access_key},
      {"access_token", *token},
      {"sign", sign(conf->secret_key, conf->access_key, *token, status_time, "GET", path, "")},
      {"t", status_time},
      {"sign_method", "HMAC-SHA256"},
  };
  auto answer = co_await http::send(std::move(status_req), http::body_mode::read_on_success);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected("Tuya status HTTP " + http::status_text(answer->status));
  }
  co_return parse_status_reply(answer->body, conf->switch_code);
}

#ifdef VELMOR_TEST_HOOKS
namespace testing {
// Takes effect from the next toggle or read; one already under way keeps the base it chose for
// both of its requests.
void set_base_url_override(std::string base) { base_url_override() = std::move(base); }
}  // namespace testing
#endif

}  // namespace velmor::light::tuya
