// Light configurations for the HTTP relay come from the table editor and from other devices
// through sync: any JSON must give a request or a clear error, and any URL a clear answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/parse.hpp>

#include "host/light_drivers/http_relay.h"
#include "host/light_drivers/http_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)velmor::light::http::parse_url(text);
  boost::system::error_code ec;
  const auto config = boost::json::parse(text, ec);
  if (ec) return 0;
  for (const bool on : {true, false}) {
    const auto request = velmor::light::http_relay::build_request(config, on);
    if (request) (void)velmor::light::http::parse_url(request->url);
  }
  return 0;
}
