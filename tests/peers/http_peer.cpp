/*
 * Runs a small server on one background thread. The constructor starts accept_loop, which spawns a
 * serve coroutine per connection; serve sets up TLS if configured and hands the stream to
 * converse, which records one request, asks the handler for the answer and writes it. Test code
 * reads results from its own thread, so the request list is guarded by a mutex and the counters
 * are atomic.
 */
#include "peers/http_peer.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace velmor::testing {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
// Errors arrive as the first tuple element instead of being thrown, so a failed read or handshake
// still lets serve reach its --open.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
}  // namespace

std::optional<std::string> recorded_request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> recorded_request::header_names() const {
  std::vector<std::string> names;
  for (const auto& entry : headers) names.push_back(entry.first);
  return names;
}

struct http_peer::impl {
  asio::io_context io;
  // Port 0 lets the system pick a free port, and this initializer already binds and listens, so
  // port() is valid before the thread runs.
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  handler respond;
  std::optional<asio::ssl::context> tls;
  mutable std::mutex mutex;
  std::vector<recorded_request> requests;
  std::atomic<int> accepted{0};
  std::atomic<int> open{0};
  std::atomic<int> max_open{0};
  std::thread thread;

  template <class Stream>
  asio::awaitable<void> converse(Stream& stream) {
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> req;
    auto [rec, n] = co_await beast::http::async_read(stream, buffer, req, tuple_awaitable);
    (void)n;
    if (rec) co_return;
    recorded_request record{.method = std::string(req.method_string()),
                            .target = std::string(req.target()),
                            .body = req.body()};
    for (const auto& field : req) {
      record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    {
      // Recorded before the handler runs, so never_answer requests are listed too; the lock is
      // released first, so a handler may itself call requests().
      std::lock_guard lock(mutex);
      requests.push_back(record);
    }
    const auto answer = respond ? respond(record) : canned_response{};
    asio::steady_timer timer(io);
    if (answer.never_answer) {
      // The timer suspends only this coroutine, so other connections are served meanwhile;
      // stopping io ends the wait early.
      timer.expires_after(std::chrono::hours(1));
      co_await timer.async_wait(tuple_awaitable);
      co_return;
    }
    if (answer.delay.count() > 0) {
      timer.expires_after(answer.delay);
      co_await timer.async_wait(tuple_awaitable);
    }
    beast::http::response<beast::http::string_body> res;
    res.version(11);
    res.result(answer.status);
    res.reason(answer.status == 599 ? "Custom" : "");
    // These statuses carry no body; Beast refuses to frame one.
    const bool bodiless = answer.status < 200 || answer.status == 204 || answer.status == 304;
    if (!bodiless) res.body() = answer.body;
    res.keep_alive(false);
    // Must follow the status and body, from which it derives Content-Length.
    res.prepare_payload();
    co_await beast::http::async_write(stream, res, tuple_awaitable);
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    const int now_open = ++open;
    int seen = max_open.load();
    // A failed exchange reloads seen: with max_open at 2 and now_open at 3 it retries until 3 is
    // stored or a value of 3 or more is found.
    while (now_open > seen && !max_open.compare_exchange_weak(seen, now_open)) {
    }
    if (tls) {
      asio::ssl::stream<tcp::socket&> stream(socket, *tls);
      auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
      if (!hec) co_await converse(stream);
    } else {
      co_await converse(socket);
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    --open;
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
      if (ec) co_return;
      ++accepted;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

http_peer::http_peer(handler respond, std::optional<tls_identity> tls)
    : impl_(std::make_unique<impl>()) {
  impl_->respond = std::move(respond);
  if (tls) {
    auto& ctx = impl_->tls.emplace(asio::ssl::context::tls_server);
    ctx.use_certificate_chain(asio::buffer(tls->certificate_pem));
    ctx.use_private_key(asio::buffer(tls->private_key_pem), asio::ssl::context::pem);
  }
  // Queued before the thread starts, because run() returns at once when there is no work; respond
  // and tls are set earlier since the coroutines read them unlocked.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

http_peer::~http_peer() {
  // Leaves suspended coroutines unfinished, and the join keeps impl alive until the thread has
  // left run().
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t http_peer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string http_peer::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::vector<recorded_request> http_peer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

int http_peer::connections() const { return impl_->accepted.load(); }
int http_peer::max_open_connections() const { return impl_->max_open.load(); }

}  // namespace velmor::testing
