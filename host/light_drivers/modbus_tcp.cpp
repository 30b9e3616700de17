/*
 * Switches and reads a controller over TCP, either with Modbus TCP frames or with raw text
 * commands. parse_config turns the JSON into a checked config; prepare_toggle and prepare_read
 * wrap it in a job, and toggle and read pass that job to run_here. The frame builders and reply
 * checkers do no I/O and depend on each other through the transaction id and unit id, which a
 * reply must repeat to be accepted.
 */
#include "host/light_drivers/modbus_tcp.h"

#include <boost/json/object.hpp>

#include "host/light_drivers/config_fields.h"

namespace velmor::light::modbus_tcp {
namespace {

constexpr const char* host_required = "Controller IP / host is required";
constexpr const char* status_text_required = "Status reply text for ON is required";

std::string hex_byte(std::uint8_t value) {
  constexpr char digits[] = "0123456789ABCDEF";
  return {digits[value >> 4], digits[value & 0x0F]};
}

// Continues after the inserted text, so a replacement is not scanned again. The search text must
// not be empty, since it would match at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

// Missing or contradictory settings are errors, while out-of-range numbers fall back to defaults.
// The same function serves switching and reading, so a bad status setting also stops a toggle.
std::expected<config, std::string> parse_config(const boost::json::value& cfg, bool on) {
  std::string_view address = trim(string_field(cfg, "host"));
  if (address.empty()) return std::unexpected(host_required);
  if (address.starts_with("tcp://")) address.remove_prefix(6);

  config out;
  out.on = on;
  const auto* object = cfg.if_object();
  const auto* protocol = object ? object->if_contains("protocol") : nullptr;
  // A missing protocol, or one other than exactly "raw_ascii", means Modbus TCP. This is settled
  // before the port because the default port depends on it.
  out.raw_ascii =
      protocol != nullptr && protocol->is_string() && protocol->get_string() == "raw_ascii";

  const auto split = split_address(address);
  if (!split) return std::unexpected("Invalid TCP port: " + split.error());
  // A port written in the address wins over the separate port field, which is then not read.
  if (const auto written = split->port) {
    out.port = *written;
  } else {
    const std::uint64_t port = parse_u64_field(cfg, "port", out.raw_ascii ? 4196 : 502);
    // An out-of-range port falls back to 502 in both modes.
    out.port = static_cast<std::uint16_t>(port > 65535 ? 502 : port);
  }
  const std::string_view host = split->host;
  if (host.empty()) return std::unexpected(host_required);
  out.host = std::string(host);

  const std::uint64_t unit = parse_u64_field(cfg, "unit_id", 1);
  // Checked before narrowing: a plain cast would turn 300 into unit 44, whereas this gives 1. The
  // coil below is handled likewise, with 0 as its fallback.
  out.unit_id = static_cast<std::uint8_t>(unit > 255 ? 1 : unit);
  const std::uint64_t coil = parse_u64_field(cfg, "coil", 0);
  out.coil = static_cast<std::uint16_t>(coil > 65535 ? 0 : coil);
  if (std::string command = trimmed_field(cfg, "command"); !command.empty()) {
    out.command = std::move(command);
  }
  // Modbus mode can build its frame from unit and coil, but raw mode has nothing to send without a
  // template.
  if (out.raw_ascii && !out.command) {
    return std::unexpected("TCP command template is required for Raw ASCII mode");
  }
  if (std::string query = trimmed_field(cfg, "status_command"); !query.empty()) {
    std::string on_text = trimmed_field(cfg, "status_on_text");
    // The query and its "on" text are stored together or not at all, so judge_status_text has a
    // text to look for whenever a query is configured.
    if (on_text.empty()) return std::unexpected(status_text_required);
    out.status_command = std::move(query);
    out.status_on_text = std::move(on_text);
  }
  return out;
}

// Multi-byte fields go high byte first: coil 300 is 0x012C and is sent as 01 2C. The value field
// is FF 00 for on and 00 00 for off, the two values Modbus defines for this function.
std::vector<std::uint8_t> build_write_coil(const config& cfg) {
  return {static_cast<std::uint8_t>(transaction_id >> 8),
          static_cast<std::uint8_t>(transaction_id & 0xFF),
          0x00,
          0x00,  // protocol identifier
          0x00,
          0x06,  // six bytes follow
          cfg.unit_id,
          0x05,  // Write Single Coil
          static_cast<std::uint8_t>(cfg.coil >> 8),
          static_cast<std::uint8_t>(cfg.coil & 0xFF),
          static_cast<std::uint8_t>(cfg.on ? 0xFF : 0x00),
          0x00};
}

// The template is rendered first and the escapes are replaced afterwards, each backslash and
// letter becoming one control byte. No line ending is added.
std::vector<std::uint8_t> build_raw_command(const config& cfg) {
  std::string text = render_template(cfg.command.value_or(""), cfg.coil, cfg.on);
  // Controllers that want CR LF get it only when the template spells it with escapes.
  replace_all(text, "\\r", "\r");
  replace_all(text, "\\n", "\n");
  return {text.begin(), text.end()};
}

// Nine bytes are the shortest useful reply: a seven-byte header, the function code and one more
// byte, which in an exception is its code.
outcome validate_coil_response(std::span<const std::uint8_t> reply, std::uint16_t expected_tid,
                               std::uint8_t expected_unit) {
  if (reply.size() < 9) return std::unexpected("Modbus TCP: truncated response");
  const auto tid = static_cast<std::uint16_t>((reply[0] << 8) | reply[1]);
  if (tid != expected_tid || reply[6] != expected_unit) {
    return std::unexpected("Modbus TCP: mismatched response header");
  }
  // An exception repeats the function code with the top bit set, so 0x05 comes back as 0x85.
  // Testing this first reports the device's own code instead of an unexpected function.
  if ((reply[7] & 0x80) != 0)
    return std::unexpected("Modbus TCP exception code 0x" + hex_byte(reply[8]));
  if (reply[7] == 0x05) return {};
  return std::unexpected("Modbus TCP: unexpected function code 0x" + hex_byte(reply[7]));
}

std::vector<std::uint8_t> build_read_coil(const config& cfg) {
  return {static_cast<std::uint8_t>(transaction_id >> 8),
          static_cast<std::uint8_t>(transaction_id & 0xFF),
          0x00,
          0x00,  // protocol identifier
          0x00,
          0x06,  // six bytes follow
          cfg.unit_id,
          0x01,  // Read Coils
          static_cast<std::uint8_t>(cfg.coil >> 8),
          static_cast<std::uint8_t>(cfg.coil & 0xFF),
          0x00,
          0x01};  // one coil
}

// Takes the reply to build_read_coil. Anything that does not match the request is an error, so a
// stray or damaged reply is not read as off.
reading parse_read_coil_reply(std::span<const std::uint8_t> reply, std::uint16_t expected_tid,
                              std::uint8_t expected_unit) {
  if (reply.size() < 9) return std::unexpected("Modbus TCP: truncated response");
  const auto tid = static_cast<std::uint16_t>((reply[0] << 8) | reply[1]);
  if (tid != expected_tid || reply[2] != 0 || reply[3] != 0 || reply[6] != expected_unit) {
    return std::unexpected("Modbus TCP: mismatched response header");
  }
  if ((reply[7] & 0x80) != 0)
    return std::unexpected("Modbus TCP exception code 0x" + hex_byte(reply[8]));
  if (reply[7] != 0x01) {
    return std::unexpected("Modbus TCP: unexpected function code 0x" + hex_byte(reply[7]));
  }
  // One coil asked: one data byte, and the length field counts unit, function, count and it.
  const auto length = static_cast<std::uint16_t>((reply[4] << 8) | reply[5]);
  if (reply[8] != 1 || length != 4) return std::unexpected("Modbus TCP: malformed coil status");
  // The tenth byte is checked this late because an exception reply has only nine and must get past
  // the first size check to be reported.
  if (reply.size() < 10) return std::unexpected("Modbus TCP: truncated response");
  // The requested coil is in the lowest bit; the other bits are padding and are ignored.
  return (reply[9] & 0x01) != 0 ? light_state::on : light_state::off;
}

// A case-sensitive search anywhere in the reply. A reply without the text, even an error message
// from the controller, counts as off.
light_state judge_status_text(const config& cfg, std::string_view reply) {
  return reply.find(cfg.status_on_text.value_or("")) != std::string_view::npos ? light_state::on
                                                                               : light_state::off;
}

// Settings are checked here, before a job exists, so a bad configuration fails without network
// access. The job owns its config and does not depend on the JSON value staying alive.
prepared_job<outcome> prepare_toggle(const boost::json::value& cfg, bool on) {
  auto parsed = parse_config(cfg, on);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return [c = std::move(*parsed)] { return exchange(c); };
}

prepared_job<reading> prepare_read(const boost::json::value& cfg) {
  // Reading has no wanted state; false merely fills the parameter, and build_read_coil does not
  // use it.
  auto parsed = parse_config(cfg, false);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Raw mode can be read only through a configured query, whereas Modbus can always ask for the
  // coil itself.
  if (parsed->raw_ascii && !parsed->status_command) return nothing_to_read();
  return [c = std::move(*parsed)] { return read_exchange(c); };
}

outcome toggle(const boost::json::value& cfg, bool on) { return run_here(prepare_toggle(cfg, on)); }

reading read(const boost::json::value& cfg) { return run_here(prepare_read(cfg)); }

}  // namespace velmor::light::modbus_tcp
