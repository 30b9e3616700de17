#pragma once
// Named commands of the page's channel: the name picks a handler (byte for byte), the JSON object
// of named arguments goes to it, and exactly one reply comes back: a JSON result or a failure text.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "host/worker_pools.h"

namespace velmor::host {

using command_result = std::expected<boost::json::value, std::string>;
// A result already in its JSON text form, or the failure text.
using text_result = std::expected<std::string, std::string>;
// Called exactly once, on whichever thread finished the work.
using reply_fn = std::function<void(command_result)>;
using text_reply_fn = std::function<void(text_result)>;

class command_router {
 public:
  using sync_handler = std::function<command_result(const boost::json::object& args)>;
  using async_handler =
      std::function<boost::asio::awaitable<command_result>(boost::json::object args)>;
  // Writes its result as JSON text itself, so the page's answer is never built twice.
  using text_handler = std::function<text_result(const boost::json::object& args)>;
  // Answers at once on the calling thread when it can do so quickly, or declines with nothing.
  using quick_handler = std::function<std::optional<std::string>(const boost::json::object& args)>;

  explicit command_router(worker_pools& pools) : pools_(pools) {}
  command_router(const command_router&) = delete;
  command_router& operator=(const command_router&) = delete;
  ~command_router() = default;

  // Answered at once on the thread that receives the call.
  void add_immediate(std::string name, sync_handler handler);
  // Run as a job on the blocking pool.
  void add_blocking(std::string name, sync_handler handler);
  // Run as a task on the asynchronous pool.
  void add_async(std::string name, async_handler handler);
  // Run one at a time, in the order called, on the database thread.
  void add_database(std::string name, sync_handler handler);
  // The same; while the database thread has nothing queued or running, `quick` is tried first on
  // the calling thread, which keeps the order of calls and saves two thread hops for the common
  // short read.
  void add_database_text(std::string name, text_handler handler, quick_handler quick = {});

  // args_json: the argument object as JSON text; empty text means no arguments.
  void invoke_text(std::string_view name, std::string_view args_json, reply_fn reply);
  void invoke(std::string_view name, boost::json::value args, reply_fn reply);
  // The same call, answered with the result's JSON text, serialised on the thread that did the
  // work.
  void invoke_for_text(std::string_view name, boost::json::value args, text_reply_fn reply);

  worker_pools& pools() { return pools_; }

 private:
  // Either kind of reply; exactly one of the two is set.
  struct reply_sink {
    reply_fn as_value;
    text_reply_fn as_text;
    void value(command_result r) const;
    void text(text_result r) const;
    void failure(std::string text) const;
  };
  enum class kind { immediate, blocking, async, database, database_text };
  struct entry {
    kind how;
    sync_handler sync;
    async_handler async;
    text_handler text;
    quick_handler quick;
  };
  struct name_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void dispatch(std::string_view name, boost::json::value args, reply_sink reply);

  worker_pools& pools_;
  // Database jobs posted and not yet answered.
  std::shared_ptr<std::atomic<int>> database_jobs_ = std::make_shared<std::atomic<int>>(0);
  std::unordered_map<std::string, entry, name_hash, std::equal_to<>> handlers_;
};

// The text the channel answers for a name no handler has.
std::string unknown_command_text(std::string_view name);

}  // namespace velmor::host
