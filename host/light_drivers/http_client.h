#pragma once
// A one-shot HTTP/1.1 client for the HTTP-based drivers: one connection per request, closed
// when the answer (or its status line and headers) has arrived. Runs on the caller's executor
// without blocking a thread; a single deadline bounds resolving, connecting, the TLS handshake,
// sending and receiving. Redirects are not followed and no proxy is used.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace velmor::light::http {

struct request {
  std::string method = "GET";  // "GET", "PUT" or "POST"
  std::string url;
  // Sent after Host, in this order, exactly as given.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with any method when present
  // PEM text of the only certificates trusted for an https:// URL; empty: the public roots.
  std::string ca_cert;
};

struct response {
  unsigned status = 0;
  std::string body;  // filled only when asked for and the status is 2xx
};

enum class body_mode { skip, read_on_success };

inline constexpr std::chrono::seconds default_timeout{5};

// Failures are the client's own texts: "Invalid URL: ...", "HTTP connect failed: ...",
// "TLS handshake failed: ...", "HTTP request timed out after 5 seconds", and so on.
boost::asio::awaitable<std::expected<response, std::string>> send(
    request req, body_mode mode, std::chrono::milliseconds timeout = default_timeout);

}  // namespace velmor::light::http
