#include "host/light_drivers/http_client.h"

#include <openssl/x509.h>

#include <memory>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "host/light_drivers/http_url.h"
#include "host/light_drivers/tls.h"

namespace velmor::light::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using result = std::expected<response, std::string>;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t body_limit = std::uint64_t{1024} * 1024;

// Everything the deadline must be able to abort. Shared with the deadline's handler, so a
// handler that is already queued when the request ends still finds live objects.
struct connection {
  explicit connection(const asio::any_io_executor& ex) : resolver(ex), timer(ex), socket(ex) {}
  tcp::resolver resolver;
  asio::steady_timer timer;
  tcp::socket socket;
  // Refers to `socket`, so it must stay declared after it: members are destroyed in reverse order
  // and the stream has to go first.
  std::optional<asio::ssl::stream<tcp::socket&>> tls;
  bool timed_out = false;

  void abort() {
    // Set before cancelling, so the coroutine that resumes with an aborted operation already sees
    // why. The cancel and close errors do not matter, since the socket may not even be open yet.
    timed_out = true;
    resolver.cancel();
    error_code ignored;
    socket.cancel(ignored);
    socket.close(ignored);
  }
};

bool valid_header_value(std::string_view value) {
  // CR or LF in a value would end the header line and let the rest pass as further headers. The
  // explicit length 3 is needed because the literal contains a NUL, which would otherwise end it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string tls_failure(connection& conn, const error_code& ec) {
  std::string text = "TLS handshake failed: " + ec.message();
  if (conn.tls) {
    // The handshake error alone rarely says what was wrong with the certificate; OpenSSL keeps the
    // verification result on the stream, and its text is appended when it is not OK.
    const long verify = SSL_get_verify_result(conn.tls->native_handle());
    if (verify != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verify));
  }
  return text;
}

template <class Stream>
asio::awaitable<result> talk(Stream& stream, connection& conn,
                             const beast::http::request<beast::http::string_body>& req,
                             body_mode mode, const std::string& timeout_text) {
  auto fail = [&](std::string_view step, const error_code& ec) -> result {
    if (conn.timed_out) return std::unexpected(timeout_text);
    return std::unexpected("HTTP " + std::string(step) + " failed: " + ec.message());
  };

  auto [wec, written] = co_await beast::http::async_write(stream, req, tuple_awaitable);
  (void)written;
  if (wec) co_return fail("write", wec);

  beast::flat_buffer buffer;
  // Interim 1xx answers are skipped; the first final answer counts.
  while (true) {
    auto parser = std::make_unique<beast::http::response_parser<beast::http::string_body>>();
    parser->body_limit(body_limit);
    auto [hec, n] =
        co_await beast::http::async_read_header(stream, buffer, *parser, tuple_awaitable);
    (void)n;
    if (hec) co_return fail("read", hec);
    const unsigned status = parser->get().result_int();
    if (status >= 100 && status < 200 && status != 101) {
      if (!parser->is_done()) {
        auto [bec, m] = co_await beast::http::async_read(stream, buffer, *parser, tuple_awaitable);
        (void)m;
        if (bec) co_return fail("read", bec);
      }
      continue;
    }
    response res;
    res.status = status;
    if (mode == body_mode::read_on_success && status >= 200 && status < 300) {
      auto [bec, m] = co_await beast::http::async_read(stream, buffer, *parser, tuple_awaitable);
      (void)m;
      if (bec) co_return fail("read", bec);
      res.body = std::move(parser->get().body());
    }
    co_return res;
  }
}

asio::awaitable<result> run(request req, url_parts url, body_mode mode,
                            std::chrono::milliseconds timeout) {
  const auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<connection>(ex);
  const std::string timeout_text =
      "HTTP request timed out after " + std::to_string(timeout.count() / 1000) + " seconds";

  conn->timer.expires_after(timeout);
  conn->timer.async_wait([conn](const error_code& ec) {
    if (!ec) conn->abort();
  });
  struct disarm {
    explicit disarm(connection& c) : c(c) {}
    disarm(const disarm&) = delete;
    disarm& operator=(const disarm&) = delete;
    ~disarm() { c.timer.cancel(); }
    connection& c;
  } disarm_deadline{*conn};

  // IP literals (the usual relay address) skip the resolver and its worker thread.
  error_code literal_ec;
  const auto literal = asio::ip::make_address(url.host, literal_ec);
  error_code cec;
  if (!literal_ec) {
    std::tie(cec) = co_await conn->socket.async_connect({literal, url.port}, tuple_awaitable);
  } else {
    auto [rec, endpoints] =
        co_await conn->resolver.async_resolve(url.host, std::to_string(url.port), tuple_awaitable);
    if (conn->timed_out) co_return std::unexpected(timeout_text);
    if (rec) co_return std::unexpected("HTTP resolve failed: " + rec.message());
    std::tie(cec, std::ignore) =
        co_await asio::async_connect(conn->socket, endpoints, tuple_awaitable);
  }
  if (conn->timed_out) co_return std::unexpected(timeout_text);
  if (cec) co_return std::unexpected("HTTP connect failed: " + cec.message());

  beast::http::request<beast::http::string_body> msg;
  msg.method(req.method == "PUT"    ? beast::http::verb::put
             : req.method == "POST" ? beast::http::verb::post
                                    : beast::http::verb::get);
  msg.target(url.target);
  msg.version(11);
  msg.set(beast::http::field::host, url.host_header);
  bool has_authorization = false;
  for (const auto& [name, value] : req.headers) {
    msg.insert(name, value);
    if (beast::iequals(name, "Authorization")) has_authorization = true;
  }
  if (url.basic_auth && !has_authorization)
    msg.set(beast::http::field::authorization, *url.basic_auth);
  if (req.body) {
    msg.body() = std::move(*req.body);
    msg.prepare_payload();
  }

  if (!url.tls) {
    co_return co_await talk(conn->socket, *conn, msg, mode, timeout_text);
  }
  conn->tls.emplace(conn->socket, tls_client_context());
  if (auto armed = prepare_tls_stream(conn->tls->native_handle(), url.host, req.ca_cert); !armed) {
    co_return std::unexpected(armed.error());
  }
  auto [hec] = co_await conn->tls->async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
  if (conn->timed_out) co_return std::unexpected(timeout_text);
  if (hec) co_return std::unexpected(tls_failure(*conn, hec));
  co_return co_await talk(*conn->tls, *conn, msg, mode, timeout_text);
}

}  // namespace

asio::awaitable<std::expected<response, std::string>> send(request req, body_mode mode,
                                                           std::chrono::milliseconds timeout) {
  auto url = parse_url(req.url);
  if (!url) co_return std::unexpected(url.error());
  for (const auto& [name, value] : req.headers) {
    if (!valid_header_name(name)) co_return std::unexpected("Invalid HTTP header name: " + name);
    if (!valid_header_value(value)) co_return std::unexpected("Invalid HTTP header value: " + name);
  }
  // The deadline's handler and the exchange must never run at the same time: both live on one
  // strand of their own, so concurrent requests still proceed in parallel.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  try {
    co_return co_await asio::co_spawn(strand, run(std::move(req), std::move(*url), mode, timeout),
                                      asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("HTTP client error: ") + e.what());
  }
}

}  // namespace velmor::light::http
