/*
 * Turns a light's JSON configuration into an HTTP request for a relay board, sends it and judges
 * the answer. Switching runs from build_for_preset through build_request to toggle; reading runs
 * from build_status_for_preset through build_status_request to read, which ends in
 * parse_status_reply. The builders do no I/O and return configuration errors as text, so a
 * rejected configuration sends nothing. A status_request carries the shape, channel and "on" text
 * across the network call, because the answer cannot be interpreted without them.
 */
#include "host/light_drivers/http_relay.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "host/light_drivers/config_fields.h"
#include "host/light_drivers/http_client.h"
#include "host/light_drivers/http_status.h"
#include "host/light_drivers/tls.h"

namespace velmor::light::http_relay {
namespace {

constexpr const char* bad_scheme = "Relay URL must start with http:// or https://";

bool has_http_scheme(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

// Changes ASCII letters only and ignores the locale; other bytes, such as UTF-8 sequences, pass
// through unchanged.
std::string upper_ascii(std::string text) {
  for (auto& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Maps an empty text to no value, so toggle and read do not add an Authorization header with
// nothing in it.
std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The scheme is checked before the template is rendered, so the template itself has to spell it
// out; a placeholder cannot supply it.
std::expected<prepared_request, std::string> build_custom(const boost::json::value& config, bool on,
                                                          const std::string& url) {
  auto tmpl = trimmed_field(config, "template");
  if (tmpl.empty()) tmpl = url;  // the trimmed url, trailing slashes kept
  if (!has_http_scheme(tmpl)) return std::unexpected(bad_scheme);
  const auto channel = parse_u64_field(config, "pin", 1);

  prepared_request req;
  req.url = render_template(tmpl, channel, on);
  const auto method = upper_ascii(trimmed_field(config, "method"));
  // "put" becomes PUT, while an empty method or one such as "DELETE" quietly becomes GET instead
  // of failing.
  req.method = (method == "PUT" || method == "POST") ? method : "GET";
  req.auth_header = non_empty(trimmed_field(config, "auth_header"));
  // The body is rendered with the same channel and state as the URL. A blank one leaves the
  // request without a body.
  if (auto body = trimmed_field(config, "body"); !body.empty()) {
    req.body = render_template(body, channel, on);
  }
  return req;
}

// An unrecognised preset text falls through to the generic form instead of failing. Custom leaves
// early because its template keeps its trailing slashes and has its own scheme check.
std::expected<prepared_request, std::string> build_for_preset(const boost::json::value& config,
                                                              bool on) {
  // preset_of applies the same rule to status requests. Keep the two in step, or a light could be
  // switched as one kind of board and read as another.
  const auto* preset_value =
      config.is_object() ? config.as_object().if_contains("preset") : nullptr;
  // The preset is compared exactly as stored: "Shelly" or " shelly" mean the generic sketch.
  const std::string preset = (preset_value != nullptr && preset_value->is_string())
                                 ? std::string(preset_value->as_string())
                                 : std::string("generic");
  const auto url = trimmed_field(config, "url");
  if (preset == "custom") return build_custom(config, on, url);

  std::string base = url;
  while (base.ends_with('/')) base.pop_back();
  if (!has_http_scheme(base)) return std::unexpected(bad_scheme);

  prepared_request req{.method = "GET"};
  // Shelly numbers its relays from 0, hence the different default: no pin and on give
  // "/relay/0?turn=on".
  if (preset == "shelly") {
    const auto channel = parse_u64_field(config, "pin", 0);
    req.url = base + "/relay/" + std::to_string(channel) + "?turn=" + (on ? "on" : "off");
  } else if (preset == "tasmota") {
    // Tasmota numbers from 1. The space between command and argument is already written as %20:
    // pin 2 and off give "/cm?cmnd=Power2%20Off".
    const auto channel = parse_u64_field(config, "pin", 1);
    req.url = base + "/cm?cmnd=Power" + std::to_string(channel) + "%20" + (on ? "On" : "Off");
  } else {
    const auto channel = parse_u64_field(config, "pin", 1);
    req.url = base + "/?pin=" + std::to_string(channel) + "&state=" + (on ? "1" : "0");
  }
  return req;
}

std::string preset_of(const boost::json::value& config) {
  const auto* preset_value =
      config.is_object() ? config.as_object().if_contains("preset") : nullptr;
  return (preset_value != nullptr && preset_value->is_string())
             ? std::string(preset_value->as_string())
             : std::string("generic");
}

// Has three outcomes: an error text, no value when there is nothing to ask, or a request. Shelly
// and Tasmota use the same base and channel default as switching, so the relay asked is the one
// toggle switches.
std::expected<std::optional<status_request>, std::string> build_status_for_preset(
    const boost::json::value& config) {
  const std::string preset = preset_of(config);
  std::string base = trimmed_field(config, "url");
  while (base.ends_with('/')) base.pop_back();
  status_request out;
  if (preset == "shelly" || preset == "tasmota") {
    if (!has_http_scheme(base)) return std::unexpected(bad_scheme);
    out.request.method = "GET";
    if (preset == "shelly") {
      out.shape = status_shape::shelly;
      out.channel = parse_u64_field(config, "pin", 0);
      out.request.url = base + "/relay/" + std::to_string(out.channel);
    } else {
      out.shape = status_shape::tasmota;
      out.channel = parse_u64_field(config, "pin", 1);
      // Power without an argument queries the relay; with "On" or "Off" after it the same command
      // would switch the light.
      out.request.url = base + "/cm?cmnd=Power" + std::to_string(out.channel);
    }
    return out;
  }
  // Generic sketches and custom templates say nothing unless told where to ask.
  const auto status_url = trimmed_field(config, "status_url");
  if (status_url.empty()) return std::nullopt;
  if (!has_http_scheme(status_url)) return std::unexpected(bad_scheme);
  out.shape = status_shape::text;
  out.channel = parse_u64_field(config, "pin", 1);
  out.request.method = "GET";
  // A query has no wanted state, so the template is always rendered as if for on.
  out.request.url = render_template(status_url, out.channel, true);
  // An empty search text is found in every body, so parse_status_reply would report on each time;
  // that is why it is refused here.
  out.on_text = trimmed_field(config, "status_on_text");
  if (out.on_text.empty())
    return std::unexpected(std::string("Status reply text for ON is required"));
  if (preset == "custom") out.request.auth_header = non_empty(trimmed_field(config, "auth_header"));
  return out;
}

// The error_code overload reports malformed text without throwing, so a device that answers with
// an HTML page yields an error text.
std::expected<boost::json::value, std::string> parse_json_body(std::string_view body) {
  boost::system::error_code ec;
  auto value = boost::json::parse(body, ec);
  if (ec) return std::unexpected("Relay status is not JSON: " + ec.message());
  return value;
}

// A null pointer stands for a missing key. It gives the same error as a value that is not a string
// or is neither ON nor OFF, so an unclear answer is not taken for off.
reading on_off_text(const boost::json::value* value) {
  if (value != nullptr && value->is_string()) {
    const auto text = upper_ascii(std::string(value->as_string()));
    if (text == "ON") return light_state::on;
    if (text == "OFF") return light_state::off;
  }
  return std::unexpected(std::string("Relay status has no POWER state"));
}

}  // namespace

// The certificate is considered after the URL is built, because a custom template may use a
// different scheme from the url field. A PEM that check_ca_pem rejects fails the request before
// any connection is made.
std::expected<prepared_request, std::string> build_request(const boost::json::value& config,
                                                           bool on) {
  auto req = build_for_preset(config, on);
  if (!req) return req;
  // The certificate matters only to an https:// request; a plain one does not look at it.
  if (std::string pem = trimmed_field(config, "ca_cert");
      !pem.empty() && req->url.starts_with("https://")) {
    if (auto checked = check_ca_pem(pem); !checked) return std::unexpected(checked.error());
    req->ca_cert = std::move(pem);
  }
  return req;
}

// The configuration is read before the first suspension, but the coroutine starts only when
// awaited, so the reference must stay valid until then.
boost::asio::awaitable<outcome> toggle(const boost::json::value& config, bool on) {
  auto prepared = build_request(config, on);
  if (!prepared) co_return std::unexpected(prepared.error());

  auto& wanted = *prepared;
  http::request req{.method = wanted.method, .url = wanted.url};
  if (wanted.ca_cert) req.ca_cert = std::move(*wanted.ca_cert);
  if (wanted.auth_header) req.headers.emplace_back("Authorization", *wanted.auth_header);
  if (wanted.body) {
    // Devices that parse JSON tend to insist on the media type; plain-text bodies go without.
    const auto trimmed = trim(*wanted.body);
    // The trimmed view only decides the header; the body is sent with its whitespace. The view
    // points into wanted.body, so this test has to come before the move below.
    if (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[')) {
      req.headers.emplace_back("Content-Type", "application/json");
    }
    req.body = std::move(wanted.body);
  }

  auto answer = co_await http::send(std::move(req), http::body_mode::skip);
  if (!answer) co_return std::unexpected(answer.error());
  // Redirects count as failures too: a 302 ends as "HTTP 302 Found".
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected("HTTP " + http::status_text(answer->status));
  }
  co_return outcome{};
}

std::expected<std::optional<status_request>, std::string> build_status_request(
    const boost::json::value& config) {
  auto wanted = build_status_for_preset(config);
  if (!wanted) return wanted;
  std::optional<status_request> status = std::move(*wanted);
  // Leaves before the certificate is looked at, so a bad PEM is no error for a board that is not
  // asked anything.
  if (!status) return std::nullopt;
  auto& req = status->request;
  if (std::string pem = trimmed_field(config, "ca_cert");
      !pem.empty() && req.url.starts_with("https://")) {
    if (auto checked = check_ca_pem(pem); !checked) return std::unexpected(checked.error());
    req.ca_cert = std::move(pem);
  }
  return status;
}

// Expects the body of a 2xx answer and the same status_request that produced it. The text shape
// cannot fail: a body without the "on" text reads as off.
reading parse_status_reply(const status_request& wanted, std::string_view body) {
  switch (wanted.shape) {
    case status_shape::text:
      return body.find(wanted.on_text) != std::string_view::npos ? light_state::on
                                                                 : light_state::off;
    case status_shape::shelly: {
      auto value = parse_json_body(body);
      if (!value) return std::unexpected(value.error());
      const auto* object = value->if_object();
      const auto* ison = object != nullptr ? object->if_contains("ison") : nullptr;
      // "ison" must be a real JSON boolean; 1 or "true" is reported as an error.
      if (ison == nullptr || !ison->is_bool()) {
        return std::unexpected(std::string("Relay status has no \"ison\" flag"));
      }
      return ison->get_bool() ? light_state::on : light_state::off;
    }
    case status_shape::tasmota: {
      auto value = parse_json_body(body);
      if (!value) return std::unexpected(value.error());
      const auto* object = value->if_object();
      if (object == nullptr) return on_off_text(nullptr);
      const auto numbered = "POWER" + std::to_string(wanted.channel);
      // The numbered key wins whenever it exists, even if its value turns out to be unusable. For
      // channel 2 this looks up "POWER2".
      if (const auto* v = object->if_contains(numbered)) return on_off_text(v);
      // A one-relay device answers Power1 with plain POWER.
      if (wanted.channel <= 1) return on_off_text(object->if_contains("POWER"));
      // A plain POWER does not say that it means relay 2 or higher, so it is not accepted for
      // those channels.
      return on_off_text(nullptr);
    }
  }
  // Every enumerator returns inside the switch; this is reached only by a value outside the
  // enumeration.
  return std::unexpected(std::string("Relay status not understood"));
}

boost::asio::awaitable<reading> read(const boost::json::value& config) {
  auto wanted = build_status_request(config);
  if (!wanted) co_return std::unexpected(wanted.error());
  // Kept in the coroutine frame because the shape, channel and "on" text are needed again after
  // the answer arrives. The request below therefore copies its fields.
  const std::optional<status_request> asked = std::move(*wanted);
  if (!asked) co_return light_state::unknown;
  const auto& status = *asked;
  http::request req{.method = status.request.method, .url = status.request.url};
  if (status.request.ca_cert) req.ca_cert = *status.request.ca_cert;
  if (status.request.auth_header)
    req.headers.emplace_back("Authorization", *status.request.auth_header);
  auto answer = co_await http::send(std::move(req), http::body_mode::read_on_success);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected("HTTP " + http::status_text(answer->status));
  }
  co_return parse_status_reply(status, answer->body);
}

}  // namespace velmor::light::http_relay
