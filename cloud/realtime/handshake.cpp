/*
 * Decides whether an HTTP request may become a realtime connection and words the answer when it
 * may not. accept_on calls check_handshake first: nullopt lets the session start, while a refusal
 * goes through refusal_response and is written as the connection's last reply.
 */
#include "cloud/realtime/handshake.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

namespace velmor::cloud::realtime {

namespace http = boost::beast::http;

// The first failing test decides the error, so the order is visible to clients: a POST with
// transport=polling is told "Transport unknown", not "Bad handshake method".
std::optional<refusal> check_handshake(const http::request<http::string_body>& req) {
  auto url = boost::urls::parse_origin_form(req.target());
  if (!url) return refusal{http::status::bad_request, "Bad request", "BAD_REQUEST"};
  if (url->path() != "/socket.io/" && url->path() != "/socket.io") {
    return refusal{http::status::not_found, "Not Found", "NOT_FOUND"};
  }
  auto params = url->params();
  auto transport = params.find("transport");
  if (transport == params.end() || (*transport).value != "websocket") {
    return refusal{http::status::bad_request, "Transport unknown", "TRANSPORT_UNKNOWN"};
  }
  auto eio = params.find("EIO");
  if (eio == params.end() || (*eio).value != "4") {
    return refusal{http::status::bad_request, "Unsupported protocol version",
                   "UNSUPPORTED_PROTOCOL_VERSION"};
  }
  // A sid would name an existing session, as when a client upgrades from polling. With polling
  // refused above, each connection starts afresh and no sid can match.
  if (params.find("sid") != params.end()) {
    return refusal{http::status::bad_request, "Session ID unknown", "SESSION_ID_UNKNOWN"};
  }
  if (req.method() != http::verb::get) {
    return refusal{http::status::bad_request, "Bad handshake method", "BAD_HANDSHAKE_METHOD"};
  }
  // is_upgrade also fails for methods other than GET; testing the method first keeps its own error
  // code.
  if (!boost::beast::websocket::is_upgrade(req)) {
    return refusal{http::status::bad_request, "Bad request", "BAD_REQUEST"};
  }
  return std::nullopt;
}

http::response<http::string_body> refusal_response(const refusal& r, unsigned version,
                                                   std::string_view allowed_origin) {
  http::response<http::string_body> res{r.status, version};
  res.set(http::field::content_type, "application/json");
  // accept_on passes an origin only if it is in the configured set. Vary keeps a cache from
  // reusing the reply for another origin.
  if (!allowed_origin.empty()) {
    res.set(http::field::access_control_allow_origin, allowed_origin);
    res.set(http::field::vary, "Origin");
  }
  res.keep_alive(false);
  boost::json::object body;
  body["statusCode"] = static_cast<int>(r.status);
  body["message"] = r.message;
  body["code"] = r.code;
  res.body() = boost::json::serialize(body);
  // Must follow the body assignment, because Content-Length is computed from the body.
  res.prepare_payload();
  return res;
}

}  // namespace velmor::cloud::realtime
