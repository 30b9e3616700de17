// Any stored configuration parses to a configuration or a message; a parsed one builds its
// request or its Raw ASCII command.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/parse.hpp>

#include "host/light_drivers/modbus_tcp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::system::error_code ec;
  const auto json =
      boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
  if (ec) return 0;
  const auto cfg = velmor::light::modbus_tcp::parse_config(json, size % 2 == 0);
  if (!cfg) return 0;
  if (cfg->host.empty() || (cfg->raw_ascii && !cfg->command)) __builtin_trap();
  (void)velmor::light::modbus_tcp::build_write_coil(*cfg);
  if (cfg->raw_ascii) (void)velmor::light::modbus_tcp::build_raw_command(*cfg);
  return 0;
}
