#pragma once
// Serial relay light driver: writes one frame (Modbus RTU, LCUS or an ASCII command) to a relay
// board and waits until it has left the port. Nothing is read back.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "host/light_drivers/mod.h"

namespace velmor::light::serial_relay {

enum class protocol { modbus_rtu, lcus, ascii };

struct config {
  std::string port_name;               // never empty
  std::optional<std::string> command;  // present for ASCII
  std::uint32_t baud_rate = 9600;
  std::uint16_t channel = 0;
  bool on = false;
  serial_relay::protocol protocol = protocol::modbus_rtu;
  std::uint8_t unit_id = 1;
};

// CRC-16/MODBUS: reflected polynomial 0xA001, initial value 0xFFFF, no final XOR.
std::uint16_t crc16_modbus(std::span<const std::uint8_t> data);

// Reads and checks the light configuration before the port is touched.
std::expected<config, std::string> parse_config(const boost::json::value& cfg, bool on);

// The frame for the configured protocol; never fails.
std::vector<std::uint8_t> build_payload(const config& cfg);

// Opens the port exclusively (8N1, no flow control, configured baud), writes the payload and
// drains it, each within 3 seconds, then closes. Blocking.
outcome write_port(const config& cfg, const std::vector<std::uint8_t>& payload);

// Serial ports present, as device paths in the order the system enumerates them.
std::expected<std::vector<std::string>, std::string> list_ports();

// parse_config, build_payload and write_port, for callers already on a blocking thread.
outcome toggle(const boost::json::value& cfg, bool on);

}  // namespace velmor::light::serial_relay
