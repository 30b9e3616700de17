/*
 * Looks up a named command, runs its handler on the thread its registration chose, and sends the
 * outcome back through one reply. The public invoke calls wrap their callback in a reply_sink, and
 * dispatch then works the same way whether the caller wants a JSON value or text. The two database
 * kinds share the database_jobs_ counter, which tells dispatch whether a quick read may skip the
 * queue. handlers_ has no lock, so commands must not be registered while another thread may be
 * dispatching.
 */
#include "host/command_router.h"

#include <exception>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace velmor::host {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// An exception_ptr can only be looked into by rethrowing it. Anything not derived from
// std::exception carries no text to read and gets the fixed wording.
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
template <typename Handler>
auto call_guarded(const Handler& handler, const json::object& args) -> decltype(handler(args)) {
  // The guard covers the handler but not the reply: callers send the returned result afterwards,
  // so a throwing reply callback does not lead to a second answer.
  try {
    return handler(args);
  } catch (...) {
    return std::unexpected(exception_text(std::current_exception()));
  }
}

}  // namespace

std::string unknown_command_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// Serialises only for a text caller, on the thread that ran the handler. A failure stays a failure
// in both forms.
void command_router::reply_sink::value(command_result r) const {
  if (as_value) {
    as_value(std::move(r));
  } else if (r) {
    as_text(json::serialize(*r));
  } else {
    as_text(std::unexpected(std::move(r.error())));
  }
}

void command_router::reply_sink::text(text_result r) const {
  if (as_text) {
    as_text(std::move(r));
    return;
  }
  // The caller wants a value but the handler wrote text, so the text is parsed back: {"n":1}
  // arrives as an object. Text that does not parse becomes a failure.
  if (!r) {
    as_value(std::unexpected(std::move(r.error())));
    return;
  }
  std::error_code ec;
  json::value v = json::parse(*r, ec);
  if (ec) {
    as_value(std::unexpected("the command's result is not JSON: " + ec.message()));
  } else {
    as_value(std::move(v));
  }
}

void command_router::reply_sink::failure(std::string text) const {
  if (as_value) {
    as_value(std::unexpected(std::move(text)));
  } else {
    as_text(std::unexpected(std::move(text)));
  }
}

void command_router::add_immediate(std::string name, sync_handler handler) {
  // Registering a name again replaces the whole entry, its kind included. Slots the kind does not
  // use stay empty, so how must match the slot filled here.
  handlers_.insert_or_assign(std::move(name),
                             entry{kind::immediate, std::move(handler), {}, {}, {}});
}

void command_router::add_blocking(std::string name, sync_handler handler) {
  handlers_.insert_or_assign(std::move(name),
                             entry{kind::blocking, std::move(handler), {}, {}, {}});
}

void command_router::add_async(std::string name, async_handler handler) {
  handlers_.insert_or_assign(std::move(name), entry{kind::async, {}, std::move(handler), {}, {}});
}

void command_router::add_database(std::string name, sync_handler handler) {
  handlers_.insert_or_assign(std::move(name),
                             entry{kind::database, std::move(handler), {}, {}, {}});
}

void command_router::add_database_text(std::string name, text_handler handler,
                                       quick_handler quick) {
  // An empty quick is allowed; each call is then queued.
  handlers_.insert_or_assign(
      std::move(name), entry{kind::database_text, {}, {}, std::move(handler), std::move(quick)});
}

void command_router::invoke_text(std::string_view name, std::string_view args_json,
                                 reply_fn reply) {
  // Blank text such as a lone newline is not valid JSON and would fail to parse, so it is turned
  // into an empty object first.
  if (args_json.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    invoke(name, json::value(json::object{}), std::move(reply));
    return;
  }
  std::error_code ec;
  json::value args = json::parse(args_json, ec);
  if (ec) {
    // Answered on the calling thread before the name is looked up, so unreadable arguments to an
    // unknown command report the arguments.
    reply(std::unexpected("invalid args for command `" + std::string(name) + "`: " + ec.message()));
    return;
  }
  invoke(name, std::move(args), std::move(reply));
}

void command_router::invoke(std::string_view name, json::value args, reply_fn reply) {
  dispatch(name, std::move(args), reply_sink{std::move(reply), {}});
}

void command_router::invoke_for_text(std::string_view name, json::value args, text_reply_fn reply) {
  dispatch(name, std::move(args), reply_sink{{}, std::move(reply)});
}

void command_router::dispatch(std::string_view name, json::value args, reply_sink reply) {
  const auto it = handlers_.find(name);
  if (it == handlers_.end()) {
    reply.failure(unknown_command_text(name));
    return;
  }
  // A JSON null counts as no arguments; other non-objects, such as [1], are refused, so get_object
  // below always finds an object.
  if (args.is_null()) args = json::object{};
  if (!args.is_object()) {
    reply.failure("invalid args for command `" + std::string(name) +
                  "`: the arguments must be a JSON object");
    return;
  }
  const entry& e = it->second;
  switch (e.how) {
    case kind::immediate:
      reply.value(call_guarded(e.sync, args.get_object()));
      return;
    case kind::blocking:
      // The job holds its own copy of the handler: the router may be gone before the pools have
      // finished their work.
      asio::post(pools_.blocking,
                 [handler = e.sync, args = std::move(args), reply = std::move(reply)] {
                   reply.value(call_guarded(handler, args.get_object()));
                 });
      return;
    case kind::database:
      // Counted before posting, so a database_text call made right after this one sees a nonzero
      // count and queues behind it. The job holds the shared counter itself and so does not need
      // the router.
      database_jobs_->fetch_add(1);
      asio::post(pools_.database, [handler = e.sync, args = std::move(args),
                                   reply = std::move(reply), jobs = database_jobs_] {
        auto r = call_guarded(handler, args.get_object());
        // Lowered once the handler is done but before the reply, so a caller that reacts to the
        // answer with a short read can already find the count at 0.
        jobs->fetch_sub(1);
        reply.value(std::move(r));
      });
      return;
    case kind::database_text:
      // With one write queued the count is 1 and a read is posted behind it; at 0 the read may run
      // here without overtaking anything. A quick handler that declines or throws falls through to
      // the queue.
      if (e.quick && database_jobs_->load() == 0) {
        std::optional<std::string> now;
        try {
          now = e.quick(args.get_object());
        } catch (...) {
          // The slow path runs it again and answers the failure.
        }
        if (now) {
          reply.text(std::move(*now));
          return;
        }
      }
      database_jobs_->fetch_add(1);
      asio::post(pools_.database, [handler = e.text, args = std::move(args),
                                   reply = std::move(reply), jobs = database_jobs_] {
        auto r = call_guarded(handler, args.get_object());
        jobs->fetch_sub(1);
        reply.text(std::move(r));
      });
      return;
    case kind::async: {
      auto shared_reply = std::make_shared<reply_sink>(std::move(reply));
      // The lambda is handed over uncalled because a coroutine lambda reads its captures from the
      // lambda object. Calling it here would leave the coroutine using captures destroyed when
      // dispatch returns. It is mutable so that args can be moved out.
      auto task = [handler = e.async,
                   args = std::move(args)]() mutable -> asio::awaitable<command_result> {
        co_return co_await handler(std::move(args.get_object()));
      };
      asio::co_spawn(pools_.async, std::move(task),
                     [shared_reply](std::exception_ptr e, command_result r) {
                       // This takes the place of call_guarded for coroutines: what the handler
                       // throws arrives as e, and r then holds no result of the handler.
                       if (e) {
                         shared_reply->failure(exception_text(e));
                       } else {
                         shared_reply->value(std::move(r));
                       }
                     });
      return;
    }
  }
}

}  // namespace velmor::host
