#pragma once
// HTTP relay light driver: one HTTP request to a relay board or smart switch on the local
// network (generic ESP8266/Arduino sketches, Shelly, Tasmota, or any URL template).
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "host/light_drivers/mod.h"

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

}  // namespace velmor::light::http_relay
