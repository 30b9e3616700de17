/*
 * Puts two commands on the router and translates between their JSON arguments and the code that
 * does the work. The toggle is a coroutine that checks its arguments one by one, then awaits the
 * light driver with the blocking pool at hand; the port list is answered directly in its handler.
 * A failure in either ends as the error text of the command_result.
 */
#include "host/app_commands.h"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "host/command_args.h"
#include "host/light_drivers/mod.h"
#include "host/serial_ports.h"

namespace velmor::host {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view toggle_cmd = "billiard_toggle_light";
constexpr std::string_view ports_cmd = "billiard_list_serial_ports";

// Takes args by value so that the coroutine frame owns them while suspended, after the handler
// that started it has returned.
asio::awaitable<command_result> toggle_light(json::object args, asio::thread_pool& blocking) {
  auto driver = arg_string(args, "driver", toggle_cmd);
  if (!driver) co_return std::unexpected(driver.error());
  auto config_text = arg_string(args, "config", toggle_cmd);
  if (!config_text) co_return std::unexpected(config_text.error());
  auto on = arg_bool(args, "on", toggle_cmd);
  if (!on) co_return std::unexpected(on.error());

  // Any JSON value is accepted; each driver reads its own keys. A parse failure answers the
  // reader's own message, nothing added.
  std::error_code ec;
  json::value config = json::parse(*config_text, ec);
  if (ec) co_return std::unexpected(ec.message());

  auto outcome =
      co_await velmor::light::toggle(*driver, config, *on, velmor::light::runtime{blocking});
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return json::value(nullptr);
}

}  // namespace

void add_app_commands(command_router& router) {
  // The toggle handler keeps this reference, so the pool must outlive the handler.
  asio::thread_pool& blocking = router.pools().blocking;
  router.add_async(std::string(toggle_cmd), [&blocking](json::object args) {
    return toggle_light(std::move(args), blocking);
  });
  router.add_immediate(std::string(ports_cmd), [](const json::object&) -> command_result {
    auto ports = list_serial_ports();
    if (!ports) return std::unexpected(ports.error());
    json::array out;
    for (auto& p : *ports) out.emplace_back(json::string(p));
    return json::value(std::move(out));
  });
}

}  // namespace velmor::host
