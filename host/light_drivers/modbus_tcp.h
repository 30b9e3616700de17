#pragma once
// Modbus TCP light driver: one Write Single Coil per switch, or, in Raw ASCII mode, one text
// command written to a TCP controller without reading a reply.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "host/light_drivers/mod.h"

namespace velmor::light::modbus_tcp {

struct config {
  std::string host;  // never empty
  std::uint16_t port = 502;
  std::uint16_t coil = 0;
  std::uint8_t unit_id = 1;
  bool raw_ascii = false;
  std::optional<std::string> command;  // present in Raw ASCII mode
  bool on = false;
};

// Every request carries this transaction identifier.
inline constexpr std::uint16_t transaction_id = 1;

// Reads and checks the light configuration before any network activity.
std::expected<config, std::string> parse_config(const boost::json::value& cfg, bool on);

// The 12-byte Write Single Coil request.
std::vector<std::uint8_t> build_write_coil(const config& cfg);

// The bytes Raw ASCII mode writes: the rendered template with \r and \n escapes translated.
std::vector<std::uint8_t> build_raw_command(const config& cfg);

// Checks the first bytes (at least 9) of the controller's reply.
outcome validate_coil_response(std::span<const std::uint8_t> reply, std::uint16_t expected_tid,
                               std::uint8_t expected_unit);

// Resolves, connects and runs the configured mode. Blocking; 5-second connect, write and read
// time-outs.
outcome exchange(const config& cfg);

// parse_config followed by exchange, for callers already on a blocking thread.
outcome toggle(const boost::json::value& cfg, bool on);

}  // namespace velmor::light::modbus_tcp
