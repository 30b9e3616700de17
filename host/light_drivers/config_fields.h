#pragma once
// Reading the light settings the editor stores as text, shared by every driver: numbers and
// texts, device addresses, command templates with their escapes, and the wall-clock time stamp.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace velmor::light {

// A non-negative integer setting: a JSON integer >= 0, or a string that after trimming is
// ASCII digits with one optional leading '+' and fits 64 bits. Everything else (absent, empty,
// negative, fractional, overflowing, another type) gives `fallback`.
std::uint64_t parse_u64_field(const boost::json::value& config, std::string_view key,
                              std::uint64_t fallback);

// Replaces every {pin}, {channel}, {state}, {on_off}, {ON_OFF} and {bool}, in that order, each
// pass working on the result of the previous one. Nothing else changes; there is no escaping.
std::string render_template(std::string_view tmpl, std::uint64_t channel, bool on);

// Whole milliseconds since the Unix epoch in decimal; "0" for a clock before the epoch.
std::string unix_ms();

// Trims Unicode white space (UTF-8) from both ends.
std::string_view trim(std::string_view text);

// The member `key` when `config` is an object holding a string there, else the empty text.
std::string_view string_field(const boost::json::value& config, std::string_view key);

// string_field, trimmed.
std::string trimmed_field(const boost::json::value& config, std::string_view key);

// The port written in a device address ("host:port"): "+"? then one to five digits, at most
// 65535; anything else is no port.
std::optional<std::uint16_t> address_port(std::string_view text);

// A device address as typed, after the driver removed its own scheme prefix.
struct device_address {
  std::string host;                   // brackets of an IPv6 literal removed; may be empty
  std::optional<std::uint16_t> port;  // present when the address wrote one
};

// Splits "host", "host:port" or "[v6]:port"; trailing "/" are dropped first. The text after the
// last ':' must be a port (address_port); otherwise the error is that text.
std::expected<device_address, std::string> split_address(std::string_view address);

// Translates the escapes a command template may spell: \r and \n always (CR and LF); with
// `hex`, also \xHH (two hex digits) for boards that answer binary status queries.
std::string unescape_command(std::string_view text, bool hex = false);

}  // namespace velmor::light
