/*
 * Binds to port 0, reads back the number the system chose, and releases it when the acceptor is
 * destroyed.
 */
#include "support/free_port.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velmor::testing {
std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}
}  // namespace velmor::testing
