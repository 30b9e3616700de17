#pragma once
// Hands one blocking device exchange (MQTT, Modbus TCP, serial) to the blocking pool and waits
// for it without holding an asynchronous worker. A blocking driver splits each entry into a
// `prepare_*` step that checks the configuration (no I/O) and returns the job, so the dispatcher
// answers a bad setting at once and the drivers' own synchronous entries run the very same job.
#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include "host/light_drivers/dispatch.h"

namespace velmor::light {

template <class Result>
using blocking_job = std::function<Result()>;

template <class Result>
using prepared_job = std::expected<blocking_job<Result>, std::string>;

// The job's own result; a job that ends without one (it threw) fails with "task failed: " and
// the reason.
template <class Result>
boost::asio::awaitable<Result> run_blocking(boost::asio::thread_pool& pool,
                                            blocking_job<Result> job) {
  namespace asio = boost::asio;
  // co_spawn brings the waiting task back to its own executor once the job is done. The
  // closure is a named variable: GCC 12 mishandles a capturing lambda temporary inside a
  // co_await expression (it is copied bytewise and destroyed twice).
  auto on_pool = [job = std::move(job)]() -> asio::awaitable<Result> { co_return job(); };
  auto [error, result] = co_await asio::co_spawn(pool.get_executor(), std::move(on_pool),
                                                 asio::as_tuple(asio::use_awaitable));
  if (!error) co_return result;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    co_return Result(std::unexpect, std::string("task failed: ") + e.what());
  } catch (...) {
    co_return Result(std::unexpect, std::string("task failed: unknown error"));
  }
}

// Runs a prepared job where the caller stands (already on a blocking thread).
template <class Result>
Result run_here(prepared_job<Result> job) {
  if (!job) return Result(std::unexpect, std::move(job.error()));
  if constexpr (std::is_same_v<Result, reading>) {
    if (!*job) return light_state::unknown;
  }
  return (*job)();
}

// A read-back job for a device that cannot report: answers at once, no I/O.
// An empty job: the device cannot report as configured, so the answer is `unknown` at once and
// no blocking thread is taken.
inline blocking_job<reading> nothing_to_read() { return {}; }

// The dispatcher's entries for a blocking driver, made from its `prepare_*` functions.
template <prepared_job<outcome> (*Prepare)(const boost::json::value&, bool)>
boost::asio::awaitable<outcome> toggle_on_pool(const boost::json::value& config, bool on,
                                               runtime rt) {
  auto job = Prepare(config, on);
  if (!job) co_return std::unexpected(std::move(job.error()));
  co_return co_await run_blocking<outcome>(rt.blocking, std::move(*job));
}

template <prepared_job<reading> (*Prepare)(const boost::json::value&)>
boost::asio::awaitable<reading> read_on_pool(const boost::json::value& config, runtime rt) {
  auto job = Prepare(config);
  if (!job) co_return std::unexpected(std::move(job.error()));
  if (!*job) co_return light_state::unknown;  // nothing the device could be asked
  co_return co_await run_blocking<reading>(rt.blocking, std::move(*job));
}

}  // namespace velmor::light
