// Any stored configuration parses to a configuration or a message; a parsed one always
// yields a frame.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/parse.hpp>

#include "host/light_drivers/serial_relay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::system::error_code ec;
  const auto json =
      boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
  if (ec) return 0;
  const auto cfg = velmor::light::serial_relay::parse_config(json, size % 2 == 0);
  if (!cfg) return 0;
  if (cfg->port_name.empty()) __builtin_trap();
  const auto frame = velmor::light::serial_relay::build_payload(*cfg);
  if (frame.empty()) __builtin_trap();
  return 0;
}
