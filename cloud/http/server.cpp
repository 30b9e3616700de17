/*
 * Accepts TCP connections, with or without TLS, and runs one coroutine per connection that reads
 * requests, has them answered on a thread pool and writes the replies. Each connection has its own
 * strand, so its stream and flags need no lock, while the table of idle closers is shared and
 * guarded by a mutex. The router's admission chooses between the worker, sync and hashing pools;
 * requests for the realtime channel leave for the hub together with their stream. stop() sets a
 * flag before it wakes idle connections, and a session checks that flag before waiting for another
 * request.
 */
#include "cloud/http/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>

#include "cloud/realtime/hub.h"
#include "cloud/util/log.h"

namespace velmor::cloud::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using tls_stream = beast::ssl_stream<beast::tcp_stream>;

namespace {

// Runs blocking work on the worker pool and resumes the calling coroutine on its own strand.
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_workers(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F>;
  // The inner coroutine runs f on a pool thread while the caller is suspended, which leaves the
  // I/O thread free. An exception from f is rethrown at this co_await. What f captures by
  // reference must live in the suspended caller.
  co_return co_await asio::co_spawn(
      pool.get_executor(), [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); },
      asio::use_awaitable);
}

std::string log_path(std::string_view target) {
  // The query is left out: nothing secret belongs there, but a careless client might put it there.
  return std::string(target.substr(0, target.find('?')));
}

template <class Stream>
std::string peer_address(Stream& s) {
  beast::error_code ec;
  const auto endpoint = beast::get_lowest_layer(s).socket().remote_endpoint(ec);
  // A peer that has already gone yields an empty string, which the router then uses as the
  // address.
  return ec ? std::string() : endpoint.address().to_string();
}

// Owned by the session coroutine; the idle closer holds a weak reference. Both flags are read and
// written on the connection's strand, so plain bools are enough.
template <class Stream>
struct connection {
  explicit connection(Stream s) : stream(std::move(s)) {}
  Stream stream;
  bool busy = false;    // a request is being read past its header, handled or answered
  bool handed = false;  // the stream now belongs to the realtime hub
};

// TLS says goodbye with its own shutdown exchange, capped at five seconds in case the peer does
// not reply. Plain TCP just ends its sending side. Errors are ignored, since the connection is
// finished either way.
template <class Stream>
asio::awaitable<void> close_stream(Stream& s) {
  if constexpr (std::is_same_v<Stream, tls_stream>) {
    beast::error_code ec;
    beast::get_lowest_layer(s).expires_after(std::chrono::seconds(5));
    co_await s.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  } else {
    beast::error_code ec;
    s.socket().shutdown(tcp::socket::shutdown_send, ec);
  }
}

// After a refused oversized body: stop sending, then swallow what the client still sends
// for a moment, so that it reads our 413 instead of a reset connection.
template <class Stream>
asio::awaitable<void> drain(Stream& s) {
  beast::error_code ec;
  if constexpr (!std::is_same_v<Stream, tls_stream>)
    s.socket().shutdown(tcp::socket::shutdown_send, ec);
  // Set once, before the loop, so the two seconds cover all reads together. The loop also ends on
  // an error, such as the client closing, or after 64 MiB.
  beast::get_lowest_layer(s).expires_after(std::chrono::seconds(2));
  std::array<char, 65536> sink{};
  std::size_t total = 0;
  while (!ec && total < std::size_t{64} * 1024 * 1024) {
    total += co_await s.async_read_some(asio::buffer(sink),
                                        asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Each turn of the loop handles one request. A break leads to close_stream(); the two early
// returns skip it, because the stream was either drained or given to the hub.
template <class Stream>
asio::awaitable<void> serve(std::shared_ptr<connection<Stream>> conn,
                            std::shared_ptr<server::shared_state> shared) {
  auto& stream = conn->stream;
  // Lives outside the loop because a read may already have taken in the start of the next request.
  beast::flat_buffer buffer;
  for (;;) {
    // Cleared before stopping is tested. If a closer ran while busy was set and did nothing, the
    // flag was already up and is seen here. Between this line and the read nothing suspends, so a
    // later closer finds the read pending and cancels it.
    conn->busy = false;
    if (shared->stopping) break;
    http::request_parser<http::string_body> parser;
    parser.body_limit(body_limit);
    parser.header_limit(32 * 1024);
    beast::error_code ec;
    // This also limits how long a kept-alive connection may sit idle between requests. The body,
    // read below, gets a fresh 60 seconds.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(60));
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    conn->busy = true;
    if (!ec && !parser.is_done() &&
        beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      // Clients that wait for permission before sending a body get it at once.
      http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
      co_await http::async_write(stream, go_on, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!ec && !parser.is_done()) {
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(60));
      co_await http::async_read(stream, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec == http::error::body_limit) {
      const auto& head = parser.get();
      // The message is incomplete and cannot be released, so a bare request carries what the reply
      // needs: the version and the page's origin.
      request bare;
      bare.version(head.version());
      bare.set(http::field::origin, head[http::field::origin]);
      auto res = json_response(
          bare, 413, boost::json::object{{"statusCode", 413}, {"message", "Payload Too Large"}});
      shared->routes.add_cors(bare, res);
      // The unread rest of the body is still on the wire and would be taken for the next request
      // if the connection were kept.
      res.keep_alive(false);
      util::log_line(std::string(head.method_string()) + " " + log_path(head.target()) + " 413");
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) co_await drain(stream);
      co_return;
    }
    // Ends that leave nobody to answer: the client closed or reset the connection, the time ran
    // out, or a closer cancelled the wait during shutdown.
    if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
        ec == beast::error::timeout || ec == asio::error::eof ||
        ec == asio::error::connection_reset) {
      break;
    }
    if (ec) {
      // Not HTTP, or broken HTTP: one plain refusal, then the connection ends. A header that
      // was read whole (a body that broke off) still names the page's origin.
      request bare;
      if (parser.is_header_done()) bare.set(http::field::origin, parser.get()[http::field::origin]);
      auto res = json_response(
          bare, 400, boost::json::object{{"statusCode", 400}, {"message", "Bad Request"}});
      shared->routes.add_cors(bare, res);
      res.keep_alive(false);
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
    request req = parser.release();
    if (req.target().starts_with("/socket.io/") && shared->hub) {
      util::log_line("GET /socket.io/ handed to the realtime channel");
      // Set before the stream is moved, so that a closer that runs later leaves the moved-from
      // stream alone.
      conn->handed = true;
      shared->hub->accept(std::move(stream), std::move(req));
      co_return;
    }
    const auto started = std::chrono::steady_clock::now();
    // Runs on a pool thread while this coroutine waits, which keeps the captured references valid.
    // An exception becomes a 500 whose text goes to the log and not to the client.
    const auto handle = [&shared, &req] {
      try {
        return shared->routes.handle(req);
      } catch (const std::exception& e) {
        util::log_line(std::string("request failed: ") + e.what());
        auto res = json_response(
            req, 500,
            boost::json::object{{"statusCode", 500}, {"message", "Internal server error"}});
        shared->routes.add_cors(req, res);
        return res;
      }
    };
    // Runs on the connection's strand, before a pool thread is taken, so a refusal costs no
    // worker.
    auto admitted = shared->routes.admit(req, peer_address(stream));
    response res;
    // A refused client loses its connection: a flood must pay a new one for every try.
    bool refused = true;
    if (admitted.answer) {
      res = std::move(*admitted.answer);
    } else if (!admitted.hashes) {
      refused = false;
      res = co_await on_workers(admitted.syncs ? shared->syncing : shared->workers, handle);
    } else if (!shared->hashing.try_enter()) {
      res = shared->routes.busy(req);
    } else {
      refused = false;
      // Taken after try_enter() succeeded and given back when this block ends, also if the wait
      // throws. The lane's count therefore covers requests that are queued as well as those being
      // hashed, but not the writing of the reply.
      lane_ticket ticket(shared->hashing);
      res = co_await on_workers(shared->hashing.pool(), handle);
    }
    // Includes the time spent waiting for a pool thread, not just the work itself.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    util::log_line(std::string(req.method_string()) + " " + log_path(req.target()) + " " +
                   std::to_string(res.result_int()) + " " + std::to_string(ms) + "ms");
    res.set(http::field::server, "velmor-cloud");
    const bool keep = req.keep_alive() && !shared->stopping && !refused;
    res.keep_alive(keep);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(60));
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep) break;
  }
  co_await close_stream(stream);
}

// Registers the connection for shutdown, then spawns its coroutine. prepare is the TLS handshake
// or a no-op; when it returns false the session ends without reading a request.
template <class Stream>
void start_session(std::shared_ptr<server::shared_state> shared, Stream stream,
                   std::function<asio::awaitable<bool>(Stream&)> prepare) {
  auto conn = std::make_shared<connection<Stream>>(std::move(stream));
  auto ex = conn->stream.get_executor();
  std::uint64_t id = 0;
  {
    const std::lock_guard lock(shared->mutex);
    id = shared->next_id++;
    // Shutdown closes a connection that waits for its next request; one in the middle of a
    // request finishes it first.
    std::weak_ptr<connection<Stream>> weak = conn;
    // stop() calls this with the mutex held, possibly from another thread. Posting moves the check
    // and the cancel onto the strand. The weak pointer keeps this table from prolonging a
    // connection's life.
    shared->idle_closers[id] = [weak, ex] {
      asio::post(ex, [weak] {
        if (auto c = weak.lock(); c && !c->busy && !c->handed)
          beast::get_lowest_layer(c->stream).cancel();
      });
    };
  }
  // Spawned after the registration, so the completion handler, which runs however the coroutine
  // ends, finds the entry to erase. An exception that got out of the session is dropped here.
  asio::co_spawn(
      ex,
      [conn, shared, prepare = std::move(prepare)]() -> asio::awaitable<void> {
        if (co_await prepare(conn->stream)) co_await serve(conn, shared);
      },
      [shared, id](std::exception_ptr) {
        const std::lock_guard lock(shared->mutex);
        shared->idle_closers.erase(id);
      });
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                  std::shared_ptr<server::shared_state> shared,
                                  asio::io_context& ioc) {
  for (;;) {
    beast::error_code ec;
    // The new socket gets a strand of its own, which the whole session then runs on.
    tcp::socket socket = co_await acceptor->async_accept(
        asio::make_strand(ioc), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || shared->stopping) co_return;
      continue;  // a connection that failed before it began: nothing to answer
    }
    // Replies are written whole; waiting for more bytes to coalesce only adds latency.
    socket.set_option(tcp::no_delay(true), ec);
    beast::tcp_stream plain(std::move(socket));
    if (shared->tls) {
      tls_stream secure(std::move(plain), *shared->tls);
      // The handshake runs inside the session, not in this loop, so a slow client does not hold up
      // the next accept. It has ten seconds.
      start_session<tls_stream>(
          shared, std::move(secure), [](tls_stream& s) -> asio::awaitable<bool> {
            beast::error_code hec;
            beast::get_lowest_layer(s).expires_after(std::chrono::seconds(10));
            co_await s.async_handshake(asio::ssl::stream_base::server,
                                       asio::redirect_error(asio::use_awaitable, hec));
            co_return !hec;
          });
    } else {
      start_session<beast::tcp_stream>(
          shared, std::move(plain),
          [](beast::tcp_stream&) -> asio::awaitable<bool> { co_return true; });
    }
  }
}

}  // namespace

// Sessions share ownership of the state, so it lasts until the last one ends, even if the server
// object goes first. A null hub turns the realtime channel off, and a null tls means plain HTTP.
server::server(asio::io_context& ioc, asio::thread_pool& workers, asio::thread_pool& syncing,
               hash_lane& hashing, router& r, realtime::hub* hub, asio::ssl::context* tls)
    : ioc_(ioc), shared_(std::make_shared<shared_state>(workers, syncing, hashing, r, hub, tls)) {}

std::expected<tcp::endpoint, std::string> server::listen(const std::string& host,
                                                         std::uint16_t port) {
  beast::error_code ec;
  // No name lookup takes place: "localhost" is replaced by hand, and other names are refused.
  const auto address = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) return std::unexpected("--listen needs a numeric address, not " + host);
  acceptor_ = std::make_shared<tcp::acceptor>(ioc_);
  const tcp::endpoint endpoint(address, port);
  acceptor_->open(endpoint.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec still holds the first failure when
  // the message is built.
  if (!ec) acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_->bind(endpoint, ec);
  if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return std::unexpected("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                           ec.message());
  asio::co_spawn(ioc_, accept_loop(acceptor_, shared_, ioc_), asio::detached);
  // Read back from the socket because port 0 lets the system choose; the caller learns the real
  // port.
  return acceptor_->local_endpoint();
}

// Returns without waiting for sessions to end. The flag goes first: a connection registered after
// the loop below has run still sees it before its first request. The acceptor may be null if
// listen() was not called.
void server::stop() {
  shared_->stopping = true;
  asio::post(ioc_, [acceptor = acceptor_] {
    beast::error_code ec;
    if (acceptor) acceptor->close(ec);
  });
  const std::lock_guard lock(shared_->mutex);
  for (auto& [id, close] : shared_->idle_closers) close();
}

}  // namespace velmor::cloud::http
