#pragma once
// Named commands of the page's channel: the name picks a handler (byte for byte), the JSON object of
// named arguments goes to it, and exactly one reply comes back: a JSON result or a failure text.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "host/worker_pools.h"

namespace velmor::host {

using command_result = std::expected<boost::json::value, std::string>;
// Called exactly once, on whichever thread finished the work.
using reply_fn = std::function<void(command_result)>;

class command_router {
 public:
  using sync_handler = std::function<command_result(const boost::json::object& args)>;
  using async_handler = std::function<boost::asio::awaitable<command_result>(boost::json::object args)>;

  explicit command_router(worker_pools& pools) : pools_(pools) {}
  command_router(const command_router&) = delete;
  command_router& operator=(const command_router&) = delete;

  // Answered at once on the thread that receives the call.
  void add_immediate(std::string name, sync_handler handler);
  // Run as a job on the blocking pool.
  void add_blocking(std::string name, sync_handler handler);
  // Run as a task on the asynchronous pool.
  void add_async(std::string name, async_handler handler);

  // args_json: the argument object as JSON text; empty text means no arguments.
  void invoke_text(std::string_view name, std::string_view args_json, reply_fn reply);
  void invoke(std::string_view name, boost::json::value args, reply_fn reply);

  worker_pools& pools() { return pools_; }

 private:
  enum class kind { immediate, blocking, async };
  struct entry {
    kind how;
    sync_handler sync;
    async_handler async;
  };

  worker_pools& pools_;
  std::unordered_map<std::string, entry> handlers_;
};

// The text the channel answers for a name no handler has.
std::string unknown_command_text(std::string_view name);

}  // namespace velmor::host
