#pragma once
// The host's two worker pools: one for asynchronous tasks (coroutines that mostly wait) and one
// for jobs that block a thread (SQLite calls, blocking device I/O).
#include <algorithm>
#include <cstddef>
#include <thread>

#include <boost/asio/thread_pool.hpp>

namespace velmor::host {

struct worker_pools {
  static std::size_t async_threads() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }
  // Blocking jobs hold their thread for up to a device time-out; enough threads that switches
  // sent together to slow relays all run at once.
  static constexpr std::size_t blocking_threads = 16;

  boost::asio::thread_pool async{async_threads()};
  boost::asio::thread_pool blocking{blocking_threads};

  worker_pools() = default;
  worker_pools(const worker_pools&) = delete;
  worker_pools& operator=(const worker_pools&) = delete;
  ~worker_pools() {
    async.join();
    blocking.join();
  }
};

}  // namespace velmor::host
