/*
 * Turns a light's JSON settings into the bytes a relay board expects, and the board's reply into
 * on or off. parse_config settles defaults and rejects incomplete settings, and the frame builders
 * work from its result. prepare_toggle and prepare_read check the settings at once and return a
 * job holding its own copy of them, so the port is touched only when the job runs. write_port and
 * ask_port do the port work; read_port chooses between the Modbus and text paths and judges the
 * reply. Nothing is kept from one call to the next.
 */
#include "host/light_drivers/serial_relay.h"

#include <array>
#include <limits>

#include <boost/json/object.hpp>

#include "host/light_drivers/config_fields.h"

namespace velmor::light::serial_relay {
namespace {

// The published CRC-16/MODBUS lookup table, generated from the reflected polynomial 0xA001.
constexpr std::array<std::uint16_t, 256> crc_table = [] {
  // Entry i is what byte i becomes after eight right shifts, with the polynomial mixed in whenever
  // a 1 falls out; entry 1 comes to 0xC0C1.
  std::array<std::uint16_t, 256> table{};
  for (std::uint16_t i = 0; i < 256; ++i) {
    std::uint16_t crc = i;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    table[i] = crc;
  }
  return table;
}();

// Continues after the inserted text, so a replacement is not searched again. `from` must not be
// empty: it would match at every position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

std::uint16_t crc16_modbus(std::span<const std::uint8_t> data) {
  std::uint16_t crc = 0xFFFF;
  for (const std::uint8_t byte : data) {
    // The low byte selects the table entry. For the single byte 0x01 the index is 0xFE, the entry
    // 0x8081 and the result 0x807E.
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
  // A missing, non-string or unknown protocol leaves the default, Modbus RTU.
  const auto* proto = object ? object->if_contains("protocol") : nullptr;
  if (proto != nullptr && proto->is_string()) {
    if (proto->get_string() == "lcus") out.protocol = protocol::lcus;
    if (proto->get_string() == "ascii") out.protocol = protocol::ascii;
  }
  // A value beyond 32 bits becomes 9600 instead of being cut down; 4294967296 would otherwise turn
  // into 0. A plain 0 passes here and is refused when the port is configured.
  const std::uint64_t baud = parse_u64_field(cfg, "baud_rate", 9600);
  out.baud_rate =
      static_cast<std::uint32_t>(baud > std::numeric_limits<std::uint32_t>::max() ? 9600 : baud);
  const std::uint64_t unit = parse_u64_field(cfg, "unit_id", 1);
  out.unit_id = static_cast<std::uint8_t>(unit > 255 ? 1 : unit);
  // An out-of-range channel means relay 1 whatever the protocol's own default.
  const std::uint64_t channel =
      parse_u64_field(cfg, "channel", out.protocol == protocol::modbus_rtu ? 0 : 1);
  // For example, 70000 becomes 1 even for Modbus RTU, where a missing channel becomes 0.
  out.channel = static_cast<std::uint16_t>(channel > 65535 ? 1 : channel);
  if (std::string command = trimmed_field(cfg, "command"); !command.empty()) {
    out.command = std::move(command);
  }
  if (out.protocol == protocol::ascii && !out.command) {
    return std::unexpected("Serial ASCII command template is required");
  }
  if (std::string query = trimmed_field(cfg, "status_command");
      !query.empty() && out.protocol != protocol::modbus_rtu) {
    // The text is required because an empty one would be found in any reply, making every answer
    // read as on.
    std::string on_text = trimmed_field(cfg, "status_on_text");
    if (on_text.empty())
      return std::unexpected(std::string("Status reply text for ON is required"));
    out.status_command = std::move(query);
    out.status_on_text = std::move(on_text);
  }
  return out;
}

std::vector<std::uint8_t> build_payload(const config& cfg) {
  switch (cfg.protocol) {
    case protocol::lcus: {
      // The frame has one byte for the relay, so 0 or 300 selects relay 1.
      const auto relay =
          static_cast<std::uint8_t>(cfg.channel >= 1 && cfg.channel <= 255 ? cfg.channel : 1);
      const std::uint8_t state = cfg.on ? 0x01 : 0x00;
      // The last byte is the sum of the first three, modulo 256: relay 1 on gives A0 01 01 A2, and
      // relay 255 on wraps to A0.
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
  // The channel goes out as the coil address, high byte first. Unit 1, channel 0, on gives 01 05
  // 00 00 FF 00 8C 3A.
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

// Unit 1, channel 0 gives 01 01 00 00 00 01 FD CA.
std::vector<std::uint8_t> build_read_coil(const config& cfg) {
  std::vector<std::uint8_t> frame{cfg.unit_id,
                                  0x01,  // Read Coils
                                  static_cast<std::uint8_t>(cfg.channel >> 8),
                                  static_cast<std::uint8_t>(cfg.channel & 0xFF),
                                  0x00,
                                  0x01};  // one coil
  const std::uint16_t crc = crc16_modbus(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

std::size_t read_coil_reply_size(std::span<const std::uint8_t> got) {
  if (got.size() < 2) return 0;
  // The top bit of the function byte marks an exception: unit, function, code and two CRC bytes. A
  // status reply has a byte count and one data byte in place of the code.
  return (got[1] & 0x80) != 0 ? 5 : 6;
}

reading parse_read_coil_reply(std::span<const std::uint8_t> reply, std::uint8_t expected_unit) {
  const auto size = read_coil_reply_size(reply);
  // A single byte counts as truncated, not as silence, since its size is still unknown.
  if (size == 0 || reply.size() < size) {
    return std::unexpected(reply.empty() ? std::string("Serial relay: no reply")
                                         : std::string("Serial relay: truncated reply"));
  }
  // Bytes after the first whole reply are ignored.
  reply = reply.first(size);
  const std::uint16_t crc = crc16_modbus(reply.first(size - 2));
  // The CRC is checked before any field is interpreted, because a damaged frame could show a false
  // unit or code.
  if (reply[size - 2] != (crc & 0xFF) || reply[size - 1] != (crc >> 8)) {
    return std::unexpected(std::string("Serial relay: reply CRC mismatch"));
  }
  if (reply[0] != expected_unit)
    return std::unexpected(std::string("Serial relay: reply from another unit"));
  if (reply[1] == 0x81) {
    constexpr char digits[] = "0123456789ABCDEF";
    return std::unexpected(std::string("Modbus RTU exception code 0x") + digits[reply[2] >> 4] +
                           digits[reply[2] & 0x0F]);
  }
  // Also catches exceptions to other functions, such as 0x82, which pass the size check as
  // five-byte replies.
  if (reply[1] != 0x01 || reply[2] != 1) {
    return std::unexpected(std::string("Serial relay: unexpected reply"));
  }
  // One coil was asked for, so only bit 0 carries an answer.
  return (reply[3] & 0x01) != 0 ? light_state::on : light_state::off;
}

std::vector<std::uint8_t> build_status_query(const config& cfg) {
  // Rendered as for "on" whatever cfg.on holds; prepare_read always parses with false.
  const std::string text =
      unescape_command(render_template(cfg.status_command.value_or(""), cfg.channel, true), true);
  return {text.begin(), text.end()};
}

reading read_port(const config& cfg) {
  if (cfg.protocol == protocol::modbus_rtu) {
    // Lets ask_port stop at the fifth byte of an exception instead of waiting for a sixth.
    auto answer = ask_port(cfg, build_read_coil(cfg), [](std::span<const std::uint8_t> got) {
      const auto size = read_coil_reply_size(got);
      return size != 0 && got.size() >= size;
    });
    if (!answer) return std::unexpected(std::move(answer.error()));
    return parse_read_coil_reply(*answer, cfg.unit_id);
  }
  const std::string on_text = cfg.status_on_text.value_or("");
  auto answer =
      ask_port(cfg, build_status_query(cfg), [&on_text](std::span<const std::uint8_t> got) {
        return std::string_view(reinterpret_cast<const char*>(got.data()), got.size())
                   .find(on_text) != std::string_view::npos;
      });
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Silence is an error; without this check it would read as off.
  if (answer->empty()) return std::unexpected(std::string("Serial relay: no reply"));
  const std::string_view text(reinterpret_cast<const char*>(answer->data()), answer->size());
  return text.find(on_text) != std::string_view::npos ? light_state::on : light_state::off;
}

prepared_job<outcome> prepare_toggle(const boost::json::value& cfg, bool on) {
  auto parsed = parse_config(cfg, on);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Built before the config is moved into the job, which leaves `parsed` emptied.
  auto payload = build_payload(*parsed);
  return [c = std::move(*parsed), p = std::move(payload)] { return write_port(c, p); };
}

prepared_job<reading> prepare_read(const boost::json::value& cfg) {
  // The false is a placeholder: neither read-back request depends on the switch state.
  auto parsed = parse_config(cfg, false);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (parsed->protocol != protocol::modbus_rtu && !parsed->status_command) return nothing_to_read();
  return [c = std::move(*parsed)] { return read_port(c); };
}

outcome toggle(const boost::json::value& cfg, bool on) { return run_here(prepare_toggle(cfg, on)); }

reading read(const boost::json::value& cfg) { return run_here(prepare_read(cfg)); }

}  // namespace velmor::light::serial_relay
