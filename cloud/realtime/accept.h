// Hands a connection to the realtime channel; one function per stream type, each compiled in
// its own translation unit because the WebSocket session is heavy to instantiate.
#pragma once

#include <memory>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace velmor::cloud::realtime {

class hub_state;

namespace detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tls_stream = beast::ssl_stream<beast::tcp_stream>;
using request = http::request<http::string_body>;

void accept_plain(const std::shared_ptr<hub_state>& state, beast::tcp_stream stream, request req);
void accept_tls(const std::shared_ptr<hub_state>& state, tls_stream stream, request req);

}  // namespace detail
}  // namespace velmor::cloud::realtime
