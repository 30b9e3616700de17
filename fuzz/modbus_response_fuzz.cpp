// A controller's reply comes straight from the network; the first two bytes choose the
// expected transaction and unit so both header paths get explored.
#include <cstddef>
#include <cstdint>
#include <span>

#include "host/light_drivers/modbus_tcp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint16_t tid = data[0] & 0x03;
  const std::uint8_t unit = data[1];
  (void)velmor::light::modbus_tcp::validate_coil_response(std::span(data + 2, size - 2), tid, unit);
  return 0;
}
