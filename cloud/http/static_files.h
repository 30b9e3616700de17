#pragma once
// The web build, served under /billiard/ with its service worker at /sw.js.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velmor::cloud::http {

namespace http = boost::beast::http;
using request = http::request<http::string_body>;
using response = http::response<http::string_body>;

// Resolves a decoded request path below root; nullopt when it would leave root or names
// something odd (NUL, backslash, a dot segment).
std::optional<std::string> resolve_below(const std::string& root, std::string_view relative);

// nullopt when the path is not the web build's; a 404 when it is but no file matches.
std::optional<response> serve_web(const std::string& root, const request& req,
                                  std::string_view path);

}  // namespace velmor::cloud::http
