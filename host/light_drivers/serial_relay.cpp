#include "host/light_drivers/serial_relay.h"

#include <array>
#include <limits>

#include <boost/json/object.hpp>

#include "host/light_drivers/helpers.h"

namespace velmor::light::serial_relay {
namespace {

// The published CRC-16/MODBUS lookup table, generated from the reflected polynomial 0xA001.
constexpr std::array<std::uint16_t, 256> crc_table = [] {
  std::array<std::uint16_t, 256> table{};
  for (std::uint16_t i = 0; i < 256; ++i) {
    std::uint16_t crc = i;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    table[i] = crc;
  }
  return table;
}();

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

std::uint16_t crc16_modbus(std::span<const std::uint8_t> data) {
  std::uint16_t crc = 0xFFFF;
  for (const std::uint8_t byte : data) {
    crc = static_cast<std::uint16_t>((crc >> 8) ^ crc_table[(crc ^ byte) & 0xFF]);
  }
  return crc;
}

std::expected<config, std::string> parse_config(const boost::json::value& cfg, bool on) {
  config out;
  out.on = on;
  out.port_name = trimmed_field(cfg, "port_name");
  if (out.port_name.empty()) {
    return std::unexpected("Serial port (e.g. COM3 or /dev/cu.usbserial) is required");
  }
  const auto* object = cfg.if_object();
  const auto* proto = object ? object->if_contains("protocol") : nullptr;
  if (proto != nullptr && proto->is_string()) {
    if (proto->get_string() == "lcus") out.protocol = protocol::lcus;
    if (proto->get_string() == "ascii") out.protocol = protocol::ascii;
  }
  const std::uint64_t baud = parse_u64_field(cfg, "baud_rate", 9600);
  out.baud_rate =
      static_cast<std::uint32_t>(baud > std::numeric_limits<std::uint32_t>::max() ? 9600 : baud);
  const std::uint64_t unit = parse_u64_field(cfg, "unit_id", 1);
  out.unit_id = static_cast<std::uint8_t>(unit > 255 ? 1 : unit);
  // An out-of-range channel means relay 1 whatever the protocol's own default.
  const std::uint64_t channel =
      parse_u64_field(cfg, "channel", out.protocol == protocol::modbus_rtu ? 0 : 1);
  out.channel = static_cast<std::uint16_t>(channel > 65535 ? 1 : channel);
  if (std::string command = trimmed_field(cfg, "command"); !command.empty()) {
    out.command = std::move(command);
  }
  if (out.protocol == protocol::ascii && !out.command) {
    return std::unexpected("Serial ASCII command template is required");
  }
  return out;
}

std::vector<std::uint8_t> build_payload(const config& cfg) {
  switch (cfg.protocol) {
    case protocol::lcus: {
      const auto relay =
          static_cast<std::uint8_t>(cfg.channel >= 1 && cfg.channel <= 255 ? cfg.channel : 1);
      const std::uint8_t state = cfg.on ? 0x01 : 0x00;
      return {0xA0, relay, state, static_cast<std::uint8_t>(0xA0 + relay + state)};
    }
    case protocol::ascii: {
      std::string text = render_template(cfg.command.value_or(""), cfg.channel, cfg.on);
      // Boards that want CR LF get it only when the template spells it with escapes.
      replace_all(text, "\\r", "\r");
      replace_all(text, "\\n", "\n");
      return {text.begin(), text.end()};
    }
    case protocol::modbus_rtu:
      break;
  }
  std::vector<std::uint8_t> frame{cfg.unit_id,
                                  0x05,  // Write Single Coil
                                  static_cast<std::uint8_t>(cfg.channel >> 8),
                                  static_cast<std::uint8_t>(cfg.channel & 0xFF),
                                  static_cast<std::uint8_t>(cfg.on ? 0xFF : 0x00),
                                  0x00};
  const std::uint16_t crc = crc16_modbus(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));  // CRC travels low byte first
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

outcome toggle(const boost::json::value& cfg, bool on) {
  auto parsed = parse_config(cfg, on);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return write_port(*parsed, build_payload(*parsed));
}

}  // namespace velmor::light::serial_relay
