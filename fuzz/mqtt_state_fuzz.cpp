// What a broker sends while a light's state is read: remaining lengths, SUBACK and PUBLISH
// bodies, and the state payload itself. Any bytes give a value or a failure text.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <boost/json/value.hpp>

#include "host/light_drivers/mqtt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mqtt = velmor::light::mqtt;
  if (size < 1) return 0;
  const std::uint8_t flags = data[0] & 0x0F;
  const std::span body(data + 1, size - 1);
  (void)mqtt::decode_remaining_length(body);
  (void)mqtt::parse_suback(body, 1);
  if (auto message = mqtt::parse_publish(flags, body)) {
    mqtt::config cfg;
    cfg.state_topic = "stat/t1/POWER";
    (void)mqtt::judge_state_payload(cfg, message->payload);
  }
  return 0;
}
