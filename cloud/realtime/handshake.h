// Which "/socket.io/" requests may become a realtime connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace velmor::cloud::realtime {

struct refusal {
  boost::beast::http::status status;
  std::string message;  // shown to the client as is
  std::string code;
};

// Only a WebSocket upgrade to Engine.IO 4 with transport "websocket" and no session id is taken:
// the server keeps no polling sessions to resume or upgrade.
std::optional<refusal> check_handshake(
    const boost::beast::http::request<boost::beast::http::string_body>& req);

// The JSON error reply for a refused request, `Connection: close`; with the CORS headers for
// `allowed_origin` unless it is empty.
boost::beast::http::response<boost::beast::http::string_body> refusal_response(
    const refusal& r, unsigned version, std::string_view allowed_origin = {});

}  // namespace velmor::cloud::realtime
