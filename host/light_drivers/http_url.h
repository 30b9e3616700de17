#pragma once
// Splits the URLs the HTTP-based drivers send to into what a request needs. Lenient the way a
// browser's address bar is: bytes that may not appear in a request target are percent-encoded,
// the fragment is dropped, already-encoded sequences are kept as typed.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::light::http {

struct url_parts {
  bool tls = false;  // https
  std::string host;  // IPv6 literals without brackets
  std::uint16_t port = 80;
  std::string host_header;  // value of the Host header: host as typed, port when not default
  std::string target;       // path and query, never empty
  std::optional<std::string> basic_auth;  // "Basic ..." from user:password@ in the authority
};

// "Invalid URL: <reason>" for anything that is not an absolute http:// or https:// URL with a
// host and a valid port.
std::expected<url_parts, std::string> parse_url(std::string_view url);

}  // namespace velmor::light::http
