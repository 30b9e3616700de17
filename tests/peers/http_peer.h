#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for the HTTP-based light drivers: records every
// request exactly as it arrived and answers what the test's handler says, late or never if
// asked to. Plain HTTP, or HTTPS with a certificate from a throw-away CA.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::testing {

struct recorded_request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // Value of the first header named `name` (case-insensitive), nullopt when absent.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // Names of the headers in the order received.
  [[nodiscard]] std::vector<std::string> header_names() const;
};

struct canned_response {
  unsigned status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool never_answer = false;           // keep the connection open and silent
};

struct tls_identity {
  std::string certificate_pem;
  std::string private_key_pem;
};

class http_peer {
 public:
  using handler = std::function<canned_response(const recorded_request&)>;

  // Starts listening at once on a free port; every request gets `respond`'s answer
  // (200 with an empty body when no handler is given).
  explicit http_peer(handler respond = {}, std::optional<tls_identity> tls = std::nullopt);
  ~http_peer();
  http_peer(const http_peer&) = delete;
  http_peer& operator=(const http_peer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::string base_url() const;  // "http://127.0.0.1:PORT" (https:// with TLS)

  [[nodiscard]] std::vector<recorded_request> requests() const;
  [[nodiscard]] int connections() const;           // accepted so far
  [[nodiscard]] int max_open_connections() const;  // most connections open at one moment

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace velmor::testing
