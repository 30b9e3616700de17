#pragma once
// Modbus TCP light driver: one Write Single Coil per switch, or, in Raw ASCII mode, one text
// command written to a TCP controller without reading a reply. Reading back is one Read Coils
// (function 01) of the same coil; in Raw ASCII mode only a configured status command can tell.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "host/light_drivers/blocking_job.h"

namespace velmor::light::modbus_tcp {

struct config {
  std::string host;  // never empty
  std::uint16_t port = 502;
  std::uint16_t coil = 0;
  std::uint8_t unit_id = 1;
  bool raw_ascii = false;
  std::optional<std::string> command;  // present in Raw ASCII mode
  bool on = false;
  // Raw ASCII read-back: the query ({channel} filled, escapes translated when sent) and the
  // text in the reply that means "on"; a reply without it means "off". Both or neither.
  std::optional<std::string> status_command;
  std::optional<std::string> status_on_text;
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

// The 12-byte Read Coils request for the configured coil (quantity 1).
std::vector<std::uint8_t> build_read_coil(const config& cfg);

// Judges a whole Read Coils reply (an exception reply is 9 bytes, a good one 10).
reading parse_read_coil_reply(std::span<const std::uint8_t> reply, std::uint16_t expected_tid,
                              std::uint8_t expected_unit);

// Judges a Raw ASCII status reply: "on" when it holds the configured on text, else "off".
light_state judge_status_text(const config& cfg, std::string_view reply);

// Resolves, connects and runs the configured mode. Blocking; 5-second connect, write and read
// time-outs.
outcome exchange(const config& cfg);

// Resolves, connects and asks the controller for the coil (or sends the status command).
// Blocking, bounded like exchange.
reading read_exchange(const config& cfg);

// The checked configuration's blocking job; the dispatcher runs it on the blocking pool.
prepared_job<outcome> prepare_toggle(const boost::json::value& cfg, bool on);
// An empty job (nothing to ask) for Raw ASCII without a status command.
prepared_job<reading> prepare_read(const boost::json::value& cfg);

// The same jobs run where the caller stands, for callers already on a blocking thread.
outcome toggle(const boost::json::value& cfg, bool on);
reading read(const boost::json::value& cfg);

}  // namespace velmor::light::modbus_tcp
