#include "host/command_router.h"

#include <exception>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>

namespace velmor::host {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

// A handler that throws still answers, with the exception's text.
command_result call_guarded(const command_router::sync_handler& handler, const json::object& args) {
  try {
    return handler(args);
  } catch (...) {
    return std::unexpected(exception_text(std::current_exception()));
  }
}

}  // namespace

std::string unknown_command_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

void command_router::add_immediate(std::string name, sync_handler handler) {
  handlers_.insert_or_assign(std::move(name), entry{kind::immediate, std::move(handler), {}});
}

void command_router::add_blocking(std::string name, sync_handler handler) {
  handlers_.insert_or_assign(std::move(name), entry{kind::blocking, std::move(handler), {}});
}

void command_router::add_async(std::string name, async_handler handler) {
  handlers_.insert_or_assign(std::move(name), entry{kind::async, {}, std::move(handler)});
}

void command_router::invoke_text(std::string_view name, std::string_view args_json, reply_fn reply) {
  if (args_json.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    invoke(name, json::value(json::object{}), std::move(reply));
    return;
  }
  std::error_code ec;
  json::value args = json::parse(args_json, ec);
  if (ec) {
    reply(std::unexpected("invalid args for command `" + std::string(name) + "`: " + ec.message()));
    return;
  }
  invoke(name, std::move(args), std::move(reply));
}

void command_router::invoke(std::string_view name, json::value args, reply_fn reply) {
  const auto it = handlers_.find(std::string(name));
  if (it == handlers_.end()) {
    reply(std::unexpected(unknown_command_text(name)));
    return;
  }
  if (args.is_null()) args = json::object{};
  if (!args.is_object()) {
    reply(std::unexpected("invalid args for command `" + std::string(name) +
                          "`: the arguments must be a JSON object"));
    return;
  }
  const entry& e = it->second;
  switch (e.how) {
    case kind::immediate:
      reply(call_guarded(e.sync, args.get_object()));
      return;
    case kind::blocking:
      asio::post(pools_.blocking, [handler = e.sync, args = std::move(args), reply = std::move(reply)] {
        reply(call_guarded(handler, args.get_object()));
      });
      return;
    case kind::async: {
      auto shared_reply = std::make_shared<reply_fn>(std::move(reply));
      auto task = [handler = e.async, args = std::move(args)]() mutable -> asio::awaitable<command_result> {
        co_return co_await handler(std::move(args.get_object()));
      };
      asio::co_spawn(pools_.async, std::move(task), [shared_reply](std::exception_ptr e, command_result r) {
        if (e) {
          (*shared_reply)(std::unexpected(exception_text(e)));
        } else {
          (*shared_reply)(std::move(r));
        }
      });
      return;
    }
  }
}

}  // namespace velmor::host
