#pragma once
// Serial relay light driver: writes one frame (Modbus RTU, LCUS or an ASCII command) to a relay
// board and waits until it has left the port; a switch reads nothing back. A read-back is a
// Modbus RTU Read Coils, or, for LCUS and ASCII boards, a configured status query.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "host/light_drivers/blocking_job.h"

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
  // LCUS / ASCII read-back: the query ({channel} filled; \r, \n, \xHH escapes translated) and the
  // text in the reply that means "on"; a reply without it means "off". Both or neither.
  std::optional<std::string> status_command;
  std::optional<std::string> status_on_text;
};

// CRC-16/MODBUS: reflected polynomial 0xA001, initial value 0xFFFF, no final XOR.
std::uint16_t crc16_modbus(std::span<const std::uint8_t> data);

// Reads and checks the light configuration before the port is touched.
std::expected<config, std::string> parse_config(const boost::json::value& cfg, bool on);

// The frame for the configured protocol; never fails.
std::vector<std::uint8_t> build_payload(const config& cfg);

// The Modbus RTU Read Coils frame for the configured unit and channel (one coil), CRC appended.
std::vector<std::uint8_t> build_read_coil(const config& cfg);

// How many bytes the board's Read Coils reply has once its first `got` bytes are in (5 for an
// exception, 6 for a coil status); 0 while fewer than two bytes are in.
std::size_t read_coil_reply_size(std::span<const std::uint8_t> got);

// Judges a whole Read Coils reply: unit, function, byte count and CRC.
reading parse_read_coil_reply(std::span<const std::uint8_t> reply, std::uint8_t expected_unit);

// The bytes a status query sends, escapes translated.
std::vector<std::uint8_t> build_status_query(const config& cfg);

// Opens the port exclusively (8N1, no flow control, configured baud), writes the payload and
// drains it, each within 3 seconds, then closes. Blocking.
outcome write_port(const config& cfg, const std::vector<std::uint8_t>& payload);

// Opens the port as write_port does, sends `request` and collects the reply until `complete`
// says it is whole, the line stays quiet for 200 ms after the first byte, or 3 seconds pass.
std::expected<std::vector<std::uint8_t>, std::string> ask_port(
    const config& cfg, const std::vector<std::uint8_t>& request,
    const std::function<bool(std::span<const std::uint8_t>)>& complete);

// Sends the read-back request for the configured protocol and judges the answer. Blocking.
reading read_port(const config& cfg);

// Serial ports present, as device paths in the order the system enumerates them.
std::expected<std::vector<std::string>, std::string> list_ports();

// The checked configuration's blocking job; the dispatcher runs it on the blocking pool.
prepared_job<outcome> prepare_toggle(const boost::json::value& cfg, bool on);
// An empty job (nothing to ask) for LCUS and ASCII boards without a status query.
prepared_job<reading> prepare_read(const boost::json::value& cfg);

// The same jobs run where the caller stands, for callers already on a blocking thread.
outcome toggle(const boost::json::value& cfg, bool on);
reading read(const boost::json::value& cfg);

}  // namespace velmor::light::serial_relay
