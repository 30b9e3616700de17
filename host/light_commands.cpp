/*
 * Registers three commands and turns their JSON arguments into calls on the light drivers and the
 * serial port list. The two light commands run as coroutines: they check their arguments, parse
 * the driver settings, await the driver and pass its error text on unchanged. They share the
 * router's blocking pool by reference, so that pool must outlive any command still running.
 */
#include "host/light_commands.h"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "host/command_args.h"
#include "host/light_drivers/dispatch.h"
#include "host/serial_ports.h"

namespace velmor::host {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view toggle_cmd = "billiard_toggle_light";
constexpr std::string_view read_cmd = "billiard_read_light";
constexpr std::string_view ports_cmd = "billiard_list_serial_ports";

// Any JSON value is accepted; each driver reads its own keys. A parse failure answers the
// reader's own message, nothing added.
std::expected<json::value, std::string> parse_config_arg(const std::string& text) {
  // Passing an error code selects the overload that reports bad JSON through `ec` instead of
  // throwing.
  std::error_code ec;
  json::value config = json::parse(text, ec);
  if (ec) return std::unexpected(ec.message());
  return config;
}

// The arguments come by value so that the coroutine frame owns them; a reference could dangle
// after the first suspension. The first argument that fails its check ends the command before the
// driver is called.
asio::awaitable<command_result> toggle_light(json::object args, asio::thread_pool& blocking) {
  auto driver = arg_string(args, "driver", toggle_cmd);
  if (!driver) co_return std::unexpected(driver.error());
  auto config_text = arg_string(args, "config", toggle_cmd);
  if (!config_text) co_return std::unexpected(config_text.error());
  auto on = arg_bool(args, "on", toggle_cmd);
  if (!on) co_return std::unexpected(on.error());

  auto config = parse_config_arg(*config_text);
  if (!config) co_return std::unexpected(std::move(config.error()));

  auto outcome =
      co_await velmor::light::toggle(*driver, *config, *on, velmor::light::runtime{blocking});
  if (!outcome) co_return std::unexpected(outcome.error());
  // Success carries no data, so the answer is JSON null.
  co_return json::value(nullptr);
}

// "on", "off" or "unknown"; the device's own text when it could not be asked.
asio::awaitable<command_result> read_light(json::object args, asio::thread_pool& blocking) {
  auto driver = arg_string(args, "driver", read_cmd);
  if (!driver) co_return std::unexpected(driver.error());
  auto config_text = arg_string(args, "config", read_cmd);
  if (!config_text) co_return std::unexpected(config_text.error());
  auto config = parse_config_arg(*config_text);
  if (!config) co_return std::unexpected(std::move(config.error()));

  auto state = co_await velmor::light::read(*driver, *config, velmor::light::runtime{blocking});
  if (!state) co_return std::unexpected(state.error());
  co_return json::value(json::string(velmor::light::state_name(*state)));
}

}  // namespace

void add_light_commands(command_router& router) {
  asio::thread_pool& blocking = router.pools().blocking;
  router.add_async(std::string(toggle_cmd), [&blocking](json::object args) {
    return toggle_light(std::move(args), blocking);
  });
  router.add_async(std::string(read_cmd), [&blocking](json::object args) {
    return read_light(std::move(args), blocking);
  });
  // Answers directly, without a coroutine: the port list is built within the call. An empty list
  // gives an empty array, not an error.
  router.add_immediate(std::string(ports_cmd), [](const json::object&) -> command_result {
    auto ports = list_serial_ports();
    if (!ports) return std::unexpected(ports.error());
    json::array out;
    for (auto& p : *ports) out.emplace_back(json::string(p));
    return json::value(std::move(out));
  });
}

}  // namespace velmor::host
