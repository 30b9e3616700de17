#include "host/light_drivers/mod.h"

#include <functional>
#include <utility>

#include "host/light_drivers/blocking_job.h"
#include "host/light_drivers/http_relay.h"
#include "host/light_drivers/modbus_tcp.h"
#include "host/light_drivers/mqtt.h"
#include "host/light_drivers/serial_relay.h"
#include "host/light_drivers/tuya.h"

namespace velmor::light {

namespace asio = boost::asio;

asio::awaitable<outcome> toggle(std::string_view driver, const boost::json::value& config, bool on,
                                runtime rt) {
  // Ids are compared byte for byte: "HTTP_RELAY" or "" are unknown and switch nothing.
  if (driver == "http_relay") co_return co_await http_relay::toggle(config, on);
  if (driver == "tuya") co_return co_await tuya::toggle(config, on);
  // The jobs are named variables: GCC 12 copies a capturing lambda temporary that sits inside a
  // co_await expression bytewise, which corrupts the strings it captured.
  // Blocking drivers check their settings here, so a bad configuration answers at once and
  // never occupies a blocking thread or touches the network or a port.
  if (driver == "mqtt") {
    auto parsed = mqtt::parse_config(config, on);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    std::function<outcome()> job = [cfg = std::move(*parsed)] { return mqtt::exchange(cfg); };
    co_return co_await run_blocking(rt.blocking, std::move(job));
  }
  if (driver == "modbus_tcp") {
    auto parsed = modbus_tcp::parse_config(config, on);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    std::function<outcome()> job = [cfg = std::move(*parsed)] { return modbus_tcp::exchange(cfg); };
    co_return co_await run_blocking(rt.blocking, std::move(job));
  }
  if (driver == "serial_relay") {
    auto parsed = serial_relay::parse_config(config, on);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    auto payload = serial_relay::build_payload(*parsed);
    std::function<outcome()> job = [cfg = std::move(*parsed), payload = std::move(payload)] {
      return serial_relay::write_port(cfg, payload);
    };
    co_return co_await run_blocking(rt.blocking, std::move(job));
  }
  co_return outcome{};
}

}  // namespace velmor::light
