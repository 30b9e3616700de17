// Read Coils replies from the network (Modbus TCP) and the serial line (Modbus RTU): any bytes
// give on, off or a failure text, never a crash. The first two bytes choose the expected
// transaction and unit so both header paths get explored.
#include <cstddef>
#include <cstdint>
#include <span>

#include "host/light_drivers/modbus_tcp.h"
#include "host/light_drivers/serial_relay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint16_t tid = data[0] & 0x03;
  const std::uint8_t unit = data[1];
  const std::span reply(data + 2, size - 2);
  (void)velmor::light::modbus_tcp::parse_read_coil_reply(reply, tid, unit);
  (void)velmor::light::serial_relay::read_coil_reply_size(reply);
  (void)velmor::light::serial_relay::parse_read_coil_reply(reply, unit);
  return 0;
}
