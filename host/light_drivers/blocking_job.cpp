#include "host/light_drivers/blocking_job.h"

#include <exception>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmor::light {

boost::asio::awaitable<outcome> run_blocking(boost::asio::thread_pool& pool,
                                             std::function<outcome()> job) {
  namespace asio = boost::asio;
  // co_spawn brings the waiting task back to its own executor once the job is done. The
  // closure is a named variable: GCC 12 mishandles a capturing lambda temporary inside a
  // co_await expression (it is copied bytewise and destroyed twice).
  auto on_pool = [job = std::move(job)]() -> asio::awaitable<outcome> { co_return job(); };
  auto [error, result] = co_await asio::co_spawn(pool.get_executor(), std::move(on_pool),
                                                 asio::as_tuple(asio::use_awaitable));
  if (!error) co_return result;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("task failed: ") + e.what());
  } catch (...) {
    co_return std::unexpected(std::string("task failed: unknown error"));
  }
}

}  // namespace velmor::light
