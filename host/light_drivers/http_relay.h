#pragma once
// HTTP relay light driver: one HTTP request to a relay board or smart switch on the local
// network (generic ESP8266/Arduino sketches, Shelly, Tasmota, or any URL template). Reading back
// asks Shelly and Tasmota for their relay status; other boards only through a configured status
// URL whose answer holds a configured "on" text.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "host/light_drivers/dispatch.h"

namespace velmor::light::http_relay {

struct prepared_request {
  std::string method;  // "GET", "PUT" or "POST"
  std::string url;
  std::optional<std::string> auth_header;
  std::optional<std::string> body;
  // The device's own trust anchor (PEM), kept only for an https:// URL.
  std::optional<std::string> ca_cert;

  bool operator==(const prepared_request&) const = default;
};

// Reads the light configuration and builds the request for the requested state. No I/O.
std::expected<prepared_request, std::string> build_request(const boost::json::value& config,
                                                           bool on);

// Builds and sends the request; any 2xx answer is success. Whole request bounded by 5 seconds.
boost::asio::awaitable<outcome> toggle(const boost::json::value& config, bool on);

// How a status answer is read: Shelly's {"ison":true}, Tasmota's {"POWER1":"ON"} (or
// {"POWER":"ON"} on a one-relay device), or a text holding `on_text`.
enum class status_shape { shelly, tasmota, text };

struct status_request {
  prepared_request request;
  status_shape shape = status_shape::text;
  std::uint64_t channel = 0;
  std::string on_text;  // only for the text shape

  bool operator==(const status_request&) const = default;
};

// The status request for the configuration; none when the board cannot say (a generic or custom
// relay without a status URL). No I/O.
std::expected<std::optional<status_request>, std::string> build_status_request(
    const boost::json::value& config);

// Judges a 2xx status answer's body.
reading parse_status_reply(const status_request& wanted, std::string_view body);

// Builds and sends the status request; "unknown" without I/O when there is none.
boost::asio::awaitable<reading> read(const boost::json::value& config);

}  // namespace velmor::light::http_relay
