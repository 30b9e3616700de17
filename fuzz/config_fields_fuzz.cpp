// The shared readers of editor-written settings and the command template filler.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/parse.hpp>

#include "host/light_drivers/config_fields.h"

// The template filler and trim get the raw bytes before the JSON parse, so input that is not JSON
// still exercises them. The field readers run only on text that parses, and that value need not be
// an object.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)velmor::light::render_template(text, size * 977, size % 2 == 0);
  (void)velmor::light::trim(text);
  boost::system::error_code ec;
  const auto config = boost::json::parse(text, ec);
  if (ec) return 0;
  for (const char* key : {"pin", "channel", "port", "unit_id", "coil", "baud_rate"}) {
    (void)velmor::light::parse_u64_field(config, key, 7);
    (void)velmor::light::trimmed_field(config, key);
  }
  return 0;
}
