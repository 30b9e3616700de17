#pragma once
// Entry of the light module: switches one table light, or reads back what it is doing, through
// the driver its id names. One table of drivers says which ids exist and which functions serve
// them; the host commands, the terminal tool and the tests all go through it.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/value.hpp>

namespace velmor::light {

// Success carries nothing; a failure is the one text the interface shows.
using outcome = std::expected<void, std::string>;

// What a light is doing as far as its device can tell. `unknown` is an answer, not a failure:
// the device (or the way it is configured) has no means to report.
enum class light_state { on, off, unknown };

// "on", "off" or "unknown", as the host command answers.
std::string_view state_name(light_state state);

// A read-back: the state, or the device's failure text.
using reading = std::expected<light_state, std::string>;

// Where blocking drivers (MQTT, Modbus TCP, serial) run their I/O.
struct runtime {
  boost::asio::thread_pool& blocking;
};

// One driver: its stored id and its two entries. Both entries check the configuration before
// any I/O, so a bad setting answers at once. `read` never switches anything.
struct driver {
  std::string_view id;
  boost::asio::awaitable<outcome> (*toggle)(const boost::json::value& config, bool on, runtime rt);
  boost::asio::awaitable<reading> (*read)(const boost::json::value& config, runtime rt);
};

// Every driver, in the order the settings editor offers them.
std::span<const driver> drivers();

// The driver whose id is exactly `id` (byte for byte), or null.
const driver* find_driver(std::string_view id);

// Awaited on the host's asynchronous pool. Unknown ids succeed without I/O. The coroutine keeps
// references: `driver` and `config` must outlive the awaited call (keep them in the caller's
// frame).
boost::asio::awaitable<outcome> toggle(std::string_view driver, const boost::json::value& config,
                                       bool on, runtime rt);

// The same for a read-back; unknown ids answer `unknown` without I/O.
boost::asio::awaitable<reading> read(std::string_view driver, const boost::json::value& config,
                                     runtime rt);

}  // namespace velmor::light
