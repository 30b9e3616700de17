// Answers of the Tuya cloud and Tuya light configurations: any bytes give a token, success or a
// failure text, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/parse.hpp>

#include "host/light_drivers/tuya.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)velmor::light::tuya::parse_token_reply(text);
  (void)velmor::light::tuya::parse_command_reply(text);
  (void)velmor::light::tuya::region_base_url(text);
  boost::system::error_code ec;
  const auto config = boost::json::parse(text, ec);
  if (ec) return 0;
  if (const auto parsed = velmor::light::tuya::parse_config(config)) {
    (void)velmor::light::tuya::command_body(parsed->switch_code, true);
  }
  return 0;
}
