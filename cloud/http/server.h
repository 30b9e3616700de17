#pragma once
// The one port: plain or TLS connections, each owned by one coroutine on its own strand. A
// request for /socket.io/ is handed, stream and all, to the realtime hub; every other request
// is answered by the router on the worker pool and written back by its connection.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cloud/http/hash_lane.h"
#include "cloud/http/router.h"

namespace velmor::cloud::realtime {
class hub;
}

namespace velmor::cloud::http {

class server {
 public:
  // `syncing` runs push, pull and checksum, `workers` every other route but those that hash.
  server(boost::asio::io_context& ioc, boost::asio::thread_pool& workers,
         boost::asio::thread_pool& syncing, hash_lane& hashing, router& r, realtime::hub* hub,
         boost::asio::ssl::context* tls);

  std::expected<boost::asio::ip::tcp::endpoint, std::string> listen(const std::string& host,
                                                                    std::uint16_t port);
  // Stops accepting and closes idle connections; requests in flight finish and are answered.
  void stop();

  // Shared with each connection.
  struct shared_state {
    boost::asio::thread_pool& workers;
    boost::asio::thread_pool& syncing;
    hash_lane& hashing;
    router& routes;
    realtime::hub* hub;
    boost::asio::ssl::context* tls;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::function<void()>> idle_closers;
  };

 private:
  boost::asio::io_context& ioc_;
  std::shared_ptr<shared_state> shared_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
};

}  // namespace velmor::cloud::http
