// CONNACK bytes come straight from the network.
#include <cstddef>
#include <cstdint>
#include <span>

#include "host/light_drivers/mqtt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)velmor::light::mqtt::parse_connack(std::span(data, size));
  return 0;
}
