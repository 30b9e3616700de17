// Light configuration is stored text that sync may push from another device: any JSON must
// parse to a configuration or a message, and a parsed one must build its packets.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/parse.hpp>

#include "host/light_drivers/mqtt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::system::error_code ec;
  const auto json =
      boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
  if (ec) return 0;
  for (const bool on : {true, false}) {
    const auto cfg = velmor::light::mqtt::parse_config(json, on);
    if (!cfg) continue;
    if (cfg->host.empty() || cfg->topic.empty()) __builtin_trap();
    (void)velmor::light::mqtt::build_connect("velmor-billiard-0", cfg->username, cfg->password);
    (void)velmor::light::mqtt::build_publish(cfg->topic, cfg->payload, cfg->retain);
  }
  return 0;
}
