#pragma once
// MQTT 3.1.1 light driver: one short session per switch (CONNECT, CONNACK, PUBLISH QoS 0,
// DISCONNECT) over plain TCP or TLS. Pure packet code is separate from the blocking exchange.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "host/light_drivers/mod.h"

namespace velmor::light::mqtt {

// Built for one requested state: `payload` is already the on or off payload.
struct config {
  std::string host;  // never empty
  std::uint16_t port = 1883;
  bool use_tls = false;
  std::string topic;  // never empty
  std::string payload;
  std::optional<std::string> username;
  std::optional<std::string> password;  // sent only together with a username
  bool retain = false;
  // PEM text of the certificates that alone are trusted for this broker; absent: public roots.
  // Present only with TLS, and already checked to hold at least one certificate.
  std::optional<std::string> ca_cert;
};

using bytes = std::vector<std::uint8_t>;

// Reads and checks the light configuration before any network activity.
std::expected<config, std::string> parse_config(const boost::json::value& cfg, bool on);

// A fresh client identifier: a fixed prefix and random letters and digits, 23 characters in all,
// the most every MQTT 3.1.1 broker must accept (it may refuse longer ones or other characters).
std::string make_client_id();

// CONNECT with clean session and a 30-second keep-alive; fails when a string exceeds 65535 bytes.
std::expected<bytes, std::string> build_connect(std::string_view client_id,
                                                const std::optional<std::string>& username,
                                                const std::optional<std::string>& password);

// PUBLISH at QoS 0 (no packet identifier); fails when the topic exceeds 65535 bytes.
std::expected<bytes, std::string> build_publish(std::string_view topic, std::string_view payload,
                                                bool retain);

// Checks the four bytes the broker answers to CONNECT.
outcome parse_connack(std::span<const std::uint8_t> reply);

// Resolves, connects (TLS when configured) and runs the whole session. Blocking; bounded by
// the resolver plus 5-second connect, write and read time-outs.
outcome exchange(const config& cfg);

// parse_config followed by exchange, for callers already on a blocking thread.
outcome toggle(const boost::json::value& cfg, bool on);

}  // namespace velmor::light::mqtt
