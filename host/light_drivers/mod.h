#pragma once
// Entry of the light module: switches one table light through the driver its id names.
#include <array>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/value.hpp>

namespace velmor::light {

// Success carries nothing; a failure is the one text the interface shows.
using outcome = std::expected<void, std::string>;

// Where blocking drivers (MQTT, Modbus TCP, serial) run their I/O.
struct runtime {
  boost::asio::thread_pool& blocking;
};

// The ids toggle() switches through, as the interface stores them.
inline constexpr std::array<std::string_view, 5> driver_ids{"http_relay", "tuya", "mqtt",
                                                            "modbus_tcp", "serial_relay"};

// Awaited on the host's asynchronous pool. Unknown ids succeed without I/O. The coroutine keeps
// references: `driver` and `config` must outlive the awaited call (keep them in the caller's
// frame).
boost::asio::awaitable<outcome> toggle(std::string_view driver, const boost::json::value& config,
                                       bool on, runtime rt);

}  // namespace velmor::light
