#pragma once
// MQTT 3.1.1 light driver: one short session per switch (CONNECT, CONNACK, PUBLISH QoS 0,
// DISCONNECT) over plain TCP or TLS. Reading back subscribes to the optional state topic and
// takes its retained (or next) message. Pure packet code is separate from the blocking exchange.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "host/light_drivers/blocking_job.h"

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
  // Where the device reports its state (Tasmota stat/<topic>/POWER, Shelly
  // shellies/<id>/relay/<n>); absent: the light cannot be read back.
  std::optional<std::string> state_topic;
  // The payloads that mean on and off there, compared without surrounding blanks and letter
  // case ("ON" matches Shelly's "on"). Default: the switching payloads.
  std::string state_on = "ON";
  std::string state_off = "OFF";
};

// One PUBLISH as received.
struct publish_packet {
  std::string topic;
  std::string payload;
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

// SUBSCRIBE at QoS 0 to one topic filter; fails when the filter is empty or exceeds 65535 bytes.
std::expected<bytes, std::string> build_subscribe(std::string_view topic, std::uint16_t packet_id);

// The remaining length at the start of `data` (after the packet's first byte): the value and
// how many bytes it took; an error for more than four bytes. Absent while `data` is too short.
std::expected<std::optional<std::pair<std::size_t, std::size_t>>, std::string>
decode_remaining_length(std::span<const std::uint8_t> data);

// Checks a SUBACK's body for `packet_id` and a granted QoS.
outcome parse_suback(std::span<const std::uint8_t> body, std::uint16_t packet_id);

// Splits a PUBLISH body; `flags` is the low nibble of its first byte (QoS decides whether a
// packet identifier sits between topic and payload).
std::expected<publish_packet, std::string> parse_publish(std::uint8_t flags,
                                                         std::span<const std::uint8_t> body);

// on / off by the configured state payloads; any other payload is a failure naming it.
reading judge_state_payload(const config& cfg, std::string_view payload);

// Resolves, connects (TLS when configured) and runs the whole session. Blocking; bounded by
// the resolver plus 5-second connect, write and read time-outs.
outcome exchange(const config& cfg);

// Connects, subscribes to the state topic and waits (5 seconds) for its first message.
reading read_exchange(const config& cfg);

// The checked configuration's blocking job; the dispatcher runs it on the blocking pool.
prepared_job<outcome> prepare_toggle(const boost::json::value& cfg, bool on);
// An empty job (nothing to ask) when no state topic is configured.
prepared_job<reading> prepare_read(const boost::json::value& cfg);

// The same jobs run where the caller stands, for callers already on a blocking thread.
outcome toggle(const boost::json::value& cfg, bool on);
reading read(const boost::json::value& cfg);

}  // namespace velmor::light::mqtt
