#pragma once
// The host's worker pools: one for asynchronous tasks (coroutines that mostly wait), one for jobs
// that block a thread (blocking device I/O, dialogs' file work), and the database thread, which
// runs the SQL bridge's calls one after another.
#include <algorithm>
#include <cstddef>
#include <thread>

#include <boost/asio/thread_pool.hpp>

namespace velmor::host {

struct worker_pools {
  static std::size_t async_threads() {
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
  }
  // Blocking jobs hold their thread for up to a device time-out; enough threads that switches
  // sent together to slow relays all run at once.
  static constexpr std::size_t blocking_threads = 16;

  boost::asio::thread_pool async{async_threads()};
  boost::asio::thread_pool blocking{blocking_threads};
  // One thread: the bridge keeps one connection per database, so SQL calls take turns anyway, and a
  // thread of its own answers them without waiting behind slow relays, and keeps its statements
  // hot.
  boost::asio::thread_pool database{1};

  worker_pools() = default;
  worker_pools(const worker_pools&) = delete;
  worker_pools& operator=(const worker_pools&) = delete;
  ~worker_pools() {
    async.join();
    blocking.join();
    database.join();
  }
};

}  // namespace velmor::host
