#pragma once
// Hands the light drivers a scripted list of addresses for every name they resolve, for as long
// as the object lives, so a test can put an address nothing answers on before the peer's own
// without /etc/hosts. Needs the drivers built with their test hooks.
#include <sys/socket.h>

#include <cstring>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "host/light_drivers/blocking_io.h"

#ifdef VELMOR_TEST_HOOKS
namespace velmor::testing {

class resolver_override {
 public:
  // Address literals ("::1", "127.0.0.1"), handed out in this order with the asked-for port.
  explicit resolver_override(std::vector<std::string> addresses) {
    namespace io = velmor::light::blocking_io;
    io::testing::set_resolver([addresses = std::move(addresses)](const std::string&,
                                                                 std::uint16_t port) {
      std::vector<io::address> out;
      for (const auto& text : addresses) {
        const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(text), port);
        io::address a;
        std::memcpy(&a.storage, endpoint.data(), endpoint.size());
        a.length = static_cast<socklen_t>(endpoint.size());
        out.push_back(a);
      }
      return std::expected<std::vector<io::address>, std::string>(std::move(out));
    });
  }
  ~resolver_override() { velmor::light::blocking_io::testing::set_resolver({}); }
  resolver_override(const resolver_override&) = delete;
  resolver_override& operator=(const resolver_override&) = delete;
};

}  // namespace velmor::testing
#endif
