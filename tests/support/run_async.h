#pragma once
// Runs an awaitable to completion on a small pool of its own and returns its result, so tests
// can call asynchronous driver entries from plain test bodies.
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace velmor::testing {

template <class T>
T run_async(boost::asio::thread_pool& pool, boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(pool, std::move(work), boost::asio::use_future).get();
}

template <class T>
T run_async(boost::asio::awaitable<T> work) {
  boost::asio::thread_pool pool(2);
  auto result = run_async(pool, std::move(work));
  pool.join();
  return result;
}

}  // namespace velmor::testing
