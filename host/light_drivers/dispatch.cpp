#include "host/light_drivers/dispatch.h"

#include <array>

#include "host/light_drivers/blocking_job.h"
#include "host/light_drivers/http_relay.h"
#include "host/light_drivers/modbus_tcp.h"
#include "host/light_drivers/mqtt.h"
#include "host/light_drivers/serial_relay.h"
#include "host/light_drivers/tuya.h"

namespace velmor::light {

namespace asio = boost::asio;

namespace {

// The HTTP-based drivers wait asynchronously in the command's own task; they need no pool.
asio::awaitable<outcome> http_relay_toggle(const boost::json::value& config, bool on, runtime) {
  co_return co_await http_relay::toggle(config, on);
}
asio::awaitable<reading> http_relay_read(const boost::json::value& config, runtime) {
  co_return co_await http_relay::read(config);
}
asio::awaitable<outcome> tuya_toggle(const boost::json::value& config, bool on, runtime) {
  co_return co_await tuya::toggle(config, on);
}
asio::awaitable<reading> tuya_read(const boost::json::value& config, runtime) {
  co_return co_await tuya::read(config);
}

constexpr std::array<driver, 5> table{{
    {"http_relay", &http_relay_toggle, &http_relay_read},
    {"tuya", &tuya_toggle, &tuya_read},
    {"mqtt", &toggle_on_pool<&mqtt::prepare_toggle>, &read_on_pool<&mqtt::prepare_read>},
    {"modbus_tcp", &toggle_on_pool<&modbus_tcp::prepare_toggle>,
     &read_on_pool<&modbus_tcp::prepare_read>},
    {"serial_relay", &toggle_on_pool<&serial_relay::prepare_toggle>,
     &read_on_pool<&serial_relay::prepare_read>},
}};

}  // namespace

std::string_view state_name(light_state state) {
  switch (state) {
    case light_state::on:
      return "on";
    case light_state::off:
      return "off";
    case light_state::unknown:
      break;
  }
  return "unknown";
}

std::span<const driver> drivers() { return table; }

const driver* find_driver(std::string_view id) {
  // Ids are compared byte for byte: "HTTP_RELAY" or "" are unknown.
  for (const auto& d : table) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

asio::awaitable<outcome> toggle(std::string_view driver, const boost::json::value& config, bool on,
                                runtime rt) {
  const auto* entry = find_driver(driver);
  if (entry == nullptr) co_return outcome{};  // an unknown or future id switches nothing
  co_return co_await entry->toggle(config, on, rt);
}

asio::awaitable<reading> read(std::string_view driver, const boost::json::value& config,
                              runtime rt) {
  const auto* entry = find_driver(driver);
  if (entry == nullptr) co_return light_state::unknown;
  co_return co_await entry->read(config, rt);
}

}  // namespace velmor::light
