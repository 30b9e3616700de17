// Status answers of HTTP relays (Shelly, Tasmota, a text page) and of the Tuya cloud: any bytes
// give on, off or a failure text, never a crash. The first byte picks the relay's channel.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/light_drivers/http_relay.h"
#include "host/light_drivers/tuya.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace relay = velmor::light::http_relay;
  if (size < 1) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  for (const auto shape :
       {relay::status_shape::shelly, relay::status_shape::tasmota, relay::status_shape::text}) {
    relay::status_request wanted;
    wanted.shape = shape;
    wanted.channel = data[0] % 4;
    wanted.on_text = "ON";
    (void)relay::parse_status_reply(wanted, body);
  }
  (void)velmor::light::tuya::parse_status_reply(body, "switch_1");
  return 0;
}
