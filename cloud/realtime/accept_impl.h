// Taking over a connection for the realtime channel, as a template over the stream type. Each
// stream type is instantiated in its own translation unit (accept_plain.cpp, accept_tls.cpp):
// the WebSocket session is heavy to compile, and the two build in parallel.
#pragma once

#include <boost/beast/http/write.hpp>

#include "cloud/realtime/accept.h"
#include "cloud/realtime/handshake.h"
#include "cloud/realtime/hub_state.h"
#include "cloud/realtime/session.h"
#include "cloud/util/log.h"

namespace velmor::cloud::realtime::detail {

// Answers a request that cannot become a realtime connection, then ends the connection.
template <class Next>
class refusal_writer : public std::enable_shared_from_this<refusal_writer<Next>> {
 public:
  refusal_writer(Next&& stream, http::response<http::string_body> res)
      : stream_(std::move(stream)), res_(std::move(res)) {}

  void run() {
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(10));
    http::async_write(
        stream_, res_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
          if (ec) return;
          if constexpr (std::is_same_v<Next, tls_stream>) {
            self->stream_.async_shutdown([self](beast::error_code) {});
          } else {
            beast::error_code ignored;
            self->stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
          }
        });
  }

 private:
  Next stream_;
  http::response<http::string_body> res_;
};

template <class Next>
void refuse(Next stream, const refusal& r, unsigned version, std::string_view origin) {
  std::make_shared<refusal_writer<Next>>(std::move(stream), refusal_response(r, version, origin))
      ->run();
}

template <class Next>
void accept_on(const std::shared_ptr<hub_state>& state, Next stream,
               http::request<http::string_body> req) {
  if (auto r = check_handshake(req)) {
    util::log_line("realtime: refused a connection: " + r->message);
    const std::string_view origin = req[http::field::origin];
    const bool allowed = state->opts.cors_origins.contains(origin);
    refuse(std::move(stream), *r, req.version(), allowed ? origin : std::string_view{});
    return;
  }
  std::make_shared<session<Next>>(std::move(stream), state)->start(std::move(req));
}

}  // namespace velmor::cloud::realtime::detail
