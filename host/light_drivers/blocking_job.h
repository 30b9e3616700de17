#pragma once
// Hands one blocking device exchange (MQTT, Modbus TCP, serial) to the blocking pool and waits
// for it without holding an asynchronous worker.
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "host/light_drivers/mod.h"

namespace velmor::light {

// The job's own outcome; a job that ends without one (it threw) fails with
// "task failed: " and the reason.
boost::asio::awaitable<outcome> run_blocking(boost::asio::thread_pool& pool,
                                             std::function<outcome()> job);

}  // namespace velmor::light
