// The realtime channel: Engine.IO 4 / Socket.IO 5 over WebSocket, namespace "/sync".
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/json/object.hpp>

namespace velmor::cloud::realtime {

struct options {
  std::chrono::milliseconds ping_interval{4000};
  std::chrono::milliseconds ping_timeout{4000};
  std::size_t max_payload{1000000};
  // A socket that has not joined a room this long after opening (or after leaving one) is closed.
  std::chrono::milliseconds join_timeout{45000};
  // Origins whose pages may read a refused handshake's reply (the HTTP API allows the same).
  std::set<std::string, std::less<>> cors_origins;
};

// What a valid access token grants a socket: its business's room until the token expires or
// its family is revoked.
struct membership {
  std::string business_id;
  std::string family_id;
  std::chrono::system_clock::time_point expires_at = std::chrono::system_clock::time_point::max();
};

// The membership of a valid access token; may be called from any thread.
using token_resolver = std::function<std::optional<membership>(std::string_view access_token)>;

class hub_state;

class hub {  // one per process
 public:
  hub(boost::asio::any_io_executor ex, options opts, token_resolver resolve);
  ~hub();
  hub(const hub&) = delete;
  hub& operator=(const hub&) = delete;

  // Takes over a connection whose HTTP request (target beginning "/socket.io/") has been read;
  // answers refusals itself.
  void accept(boost::beast::tcp_stream stream,
              boost::beast::http::request<boost::beast::http::string_body> req);
  void accept(boost::beast::ssl_stream<boost::beast::tcp_stream> stream,
              boost::beast::http::request<boost::beast::http::string_body> req);

  // Emits sync:update {senderDeviceId, currentVersion, operations} to the business's room in
  // THIS process.
  // An update whose frame would exceed max_payload goes without its operations: receivers pull.
  void publish_local(const std::string& business_id, const boost::json::object& sync_update);

  // Sockets that joined with an access token of this family leave their rooms at once.
  void revoke_family(const std::string& family_id);

  // The businesses that have a joined socket in this process.
  [[nodiscard]] std::vector<std::string> joined_businesses() const;

  // Closes every connection and refuses new ones.
  void shutdown();

 private:
  std::shared_ptr<hub_state> state_;
};

}  // namespace velmor::cloud::realtime
