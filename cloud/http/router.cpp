/*
 * Matches a request against a fixed table of routes and answers it from the accounts service, the
 * sync service or the web build. A request passes through in two steps: admit() looks up its
 * route, charges the per-address limit and says which threads should run it; handle() then looks
 * the route up again, checks token and body, and calls the handler. Nothing about the request is
 * carried from one step to the other, so both must read the target the same way. Handlers rely on
 * the checks made before them, and handle() adds the CORS headers last, whichever branch produced
 * the response.
 */
#include "cloud/http/router.h"

#include <algorithm>
#include <cmath>

#include <boost/asio/ip/address.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "cloud/util/log.h"
#include "cloud/util/text.h"

namespace velmor::cloud::http {

namespace json = boost::json;

// The request supplies just the HTTP version, so callers that have no complete request can pass a
// bare one. prepare_payload() sets the length from the body and must come after it.
response json_response(const request& req, unsigned status, const json::value& body) {
  response res{static_cast<http::status>(status), req.version()};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = json::serialize(body);
  res.prepare_payload();
  return res;
}

namespace {

// Walks arrays and objects recursively and stops at the first infinity or NaN. Integers, strings,
// booleans and null pass by default. The parser's nesting limit also bounds this recursion.
bool all_numbers_finite(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_:
      return std::isfinite(v.get_double());
    case json::kind::array:
      for (const auto& e : v.get_array()) {
        if (!all_numbers_finite(e)) return false;
      }
      return true;
    case json::kind::object:
      for (const auto& kv : v.get_object()) {
        if (!all_numbers_finite(kv.value())) return false;
      }
      return true;
    default:
      return true;
  }
}

response reply(const request& req, const api_reply& r) {
  return json_response(req, r.status, r.body);
}

response error(const request& req, unsigned status, std::string_view message) {
  return reply(req, error_reply(status, json::string(message)));
}

// Compares the media type without case or parameters: "Application/JSON; charset=utf-8" is cut at
// the semicolon and matches. Without a semicolon find() gives npos, and substr keeps the whole
// value.
bool is_json_content(const request& req) {
  const auto type = util::ascii_lower(util::trim(req[http::field::content_type]));
  const auto semi = type.find(';');
  return util::trim(std::string_view(type).substr(0, semi)) == "application/json";
}

// The scheme is matched without regard to case, and 7 is the length of "bearer " with its space. A
// missing header or another scheme gives an empty view, which route_request passes to
// authenticate() like any other token.
std::string_view bearer_token(const request& req) {
  const auto header = util::trim(req[http::field::authorization]);
  if (header.size() < 7 || util::ascii_lower(header.substr(0, 7)) != "bearer ") return {};
  return util::trim(header.substr(7));
}

// The API path below /api/v1, or nullopt when the target is not an API route at all.
std::optional<std::string> api_path_of(const request& req) {
  // path() drops the query and decodes percent escapes, as handle() does too, so one target cannot
  // match different routes in the two steps. The prefix is removed without its last slash:
  // "/api/v1/sync/push?x=1" becomes "/sync/push", the form the table uses.
  const auto parsed = boost::urls::parse_origin_form(req.target());
  if (!parsed) return std::nullopt;
  std::string path = parsed->path();
  if (!path.starts_with("/api/v1/")) return std::nullopt;
  return path.substr(std::string_view("/api/v1").size());
}

// One IPv6 client usually holds a whole /64: limits count the prefix, not the address.
std::string limit_key(std::string_view address) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(address, ec);
  if (ec) return std::string(address);
  // Must come before the general IPv6 case. The first eight bytes of a mapped IPv4 address are
  // zero, so cutting it to a /64 would put all such clients into one bucket.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  if (a.is_v6()) {
    auto bytes = a.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
  }
  return a.to_string();
}

}  // namespace

// Every API route: verb, path, whether it needs a bearer token, the per-address limit it
// counts against, whether it hashes a password, and its handler.
const std::array<router::route, 17> router::routes_{{
    {http::verb::get, "/health", false, limit::none, false, &router::health},
    {http::verb::post, "/auth/register", false, limit::registering, true,
     &router::register_account},
    {http::verb::post, "/auth/verify-email", false, limit::verifying, false, &router::verify_email},
    {http::verb::post, "/auth/login", false, limit::signing_in, true, &router::login},
    {http::verb::post, "/auth/refresh", false, limit::none, false, &router::refresh},
    {http::verb::post, "/sync/push", true, limit::none, false, &router::push},
    {http::verb::get, "/sync/pull", true, limit::none, false, &router::pull},
    {http::verb::get, "/sync/checksum", true, limit::none, false, &router::checksum},
    // Staff: an invitation's code is checked under the confirmation code's per-address limit.
    {http::verb::post, "/auth/accept-invitation", false, limit::verifying, true,
     &router::accept_invitation},
    {http::verb::get, "/business/members", true, limit::none, false, &router::members},
    {http::verb::post, "/business/members/role", true, limit::none, false, &router::member_role},
    {http::verb::post, "/business/members/remove", true, limit::none, false,
     &router::member_remove},
    {http::verb::get, "/business/staff", true, limit::none, false, &router::staff},
    {http::verb::post, "/business/members/pin", true, limit::none, false, &router::member_pin},
    {http::verb::get, "/business/invitations", true, limit::none, false, &router::invitations},
    {http::verb::post, "/business/invitations", true, limit::none, false, &router::invite},
    {http::verb::post, "/business/invitations/cancel", true, limit::none, false,
     &router::invitation_cancel},
}};

// The limiters read settings_, not s, which has been moved from by then. This works because
// settings_ is declared before them in the class. Both services are held by reference and must
// outlive the router.
router::router(router_settings s, accounts::service& accounts, sync::service& sync)
    : settings_(std::move(s)),
      accounts_(accounts),
      sync_(sync),
      registering_(settings_.register_limit),
      signing_in_(settings_.login_limit),
      verifying_(settings_.verify_limit) {}

// Null stands for an unknown path as well as a known path with the wrong verb, so both end as 404.
// The pointer refers to the static table and stays valid.
const router::route* router::find(http::verb verb, std::string_view api_path) {
  for (const auto& r : routes_) {
    if (r.verb == verb && r.path == api_path) return &r;
  }
  return nullptr;
}

bool router::origin_allowed(std::string_view origin) const {
  return !origin.empty() && (origin == std::string_view(app_origin) ||
                             settings_.cors_origins.contains(std::string(origin)));
}

// An origin that is not allowed, or a missing one, leaves the response untouched. The allowed
// origin is echoed instead of a wildcard, hence the Vary header: a cache must not hand one
// origin's copy to another.
void router::add_cors(const request& req, response& res) const {
  const auto origin = req[http::field::origin];
  if (!origin_allowed(origin)) return;
  res.set(http::field::access_control_allow_origin, origin);
  // A refused client is told when to come back.
  res.set(http::field::access_control_expose_headers, "Retry-After");
  res.set(http::field::vary, "Origin");
}

std::string router::client_address(const request& req, std::string_view peer) const {
  // The header counts only when the direct peer is a listed proxy; otherwise a client could pick
  // its own bucket by sending one.
  if (!settings_.trusted_proxies.contains(std::string(peer))) return std::string(peer);
  // The proxy appends the address it saw to whatever the client claimed: only its entry counts.
  const auto forwarded = req["X-Forwarded-For"];
  // Without a comma rfind() gives npos, and npos + 1 wraps to 0, so a single entry is taken whole.
  const auto last = util::trim(forwarded.substr(forwarded.rfind(',') + 1));
  return last.empty() ? std::string(peer) : std::string(last);
}

// Targets that match no route get a default admission: no answer and no flags. They run on the
// ordinary workers, where handle() serves a page or an error. A limited route is charged here,
// before its body is checked.
router::admission router::admit(const request& req, std::string_view peer) {
  const auto api_path = api_path_of(req);
  if (!api_path) return {};
  const route* r = find(req.method(), *api_path);
  if (!r) return {};
  rate_limiter* limiter = r->limited_by == limit::registering  ? &registering_
                          : r->limited_by == limit::signing_in ? &signing_in_
                          : r->limited_by == limit::verifying  ? &verifying_
                                                               : nullptr;
  if (limiter) {
    const auto verdict = limiter->take(limit_key(client_address(req, peer)));
    if (!verdict.allowed) {
      util::log_line("refused by the per-address limit: " + std::string(r->path));
      // The limiter rounds up to whole seconds. At 30 requests a minute with 0.25 tokens left, the
      // wait is 0.75 * 60 / 30 = 1.5, reported as 2. The lower bound of 1 keeps the reply from
      // inviting an immediate retry.
      const auto wait = std::max<long long>(1, verdict.retry_after.count());
      const std::string message = "Too many requests from this address. Try again in " +
                                  std::to_string(wait) + (wait == 1 ? " second." : " seconds.");
      auto res = reply(req, error_reply(429, json::string(message), "TOO_MANY_REQUESTS"));
      res.set(http::field::retry_after, std::to_string(wait));
      add_cors(req, res);
      return {std::move(res), false, false};
    }
  }
  return {std::nullopt, r->hashes, r->path.starts_with("/sync/")};
}

// Used after admit() has let the request through, so the attempt has already counted against its
// address.
response router::busy(const request& req) const {
  auto res = reply(req, error_reply(503, "The service is busy. Try again in a moment.", "BUSY"));
  res.set(http::field::retry_after, "1");
  add_cors(req, res);
  return res;
}

response router::handle(const request& req) {
  const auto parsed = boost::urls::parse_origin_form(req.target());
  response res =
      parsed ? route_request(req, parsed->path()) : error(req, 400, "Bad request target");
  add_cors(req, res);
  return res;
}

// The order of the checks matters: preflight, web pages, route, token, then body. A request
// without a valid token is refused before its body is parsed.
response router::route_request(const request& req, std::string_view path) {
  const auto method = req.method();
  // Preflights are answered for every path and before the token check, because browsers send them
  // without credentials. For an origin that is not allowed the reply is still 204, but without the
  // headers that would permit the real request.
  if (method == http::verb::options) {
    response res{http::status::no_content, req.version()};
    if (origin_allowed(req[http::field::origin])) {
      res.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
      res.set(http::field::access_control_allow_headers,
              "Authorization, Content-Type, X-Velmor-Device, X-Velmor-App");
      res.set(http::field::access_control_max_age, "600");
    }
    res.prepare_payload();
    return res;
  }
  if (!path.starts_with("/api/")) {
    if (auto page = serve_web(settings_.web_root, req, path)) return std::move(*page);
    return error(req, 404, "Not Found");
  }
  if (!path.starts_with("/api/v1/")) return error(req, 404, "Not Found");
  const route* r = find(method, path.substr(std::string_view("/api/v1").size()));
  if (!r) return error(req, 404, "Not Found");

  // Declared out here because the call below keeps a pointer to its content until the handler
  // returns.
  std::optional<principal> who;
  if (r->needs_token) {
    who = accounts_.authenticate(bearer_token(req));
    if (!who) return error(req, 401, "Unauthorized");
  }
  json::value body;
  // For other verbs body stays null, so a GET handler must not read it as an object. An empty POST
  // body is a parse error and gets 400; a route without parameters still needs "{}".
  if (method == http::verb::post) {
    if (!is_json_content(req)) return error(req, 400, "Content-Type must be application/json");
    json::error_code ec;
    body = json::parse(req.body(), ec);
    if (ec == json::error::too_deep)
      return error(req, 400, "The body is nested too deeply (at most 32 levels)");
    // Boost.JSON reads 1e309 as infinity, which could never be written back as JSON: a stored
    // payload holding one would break every later pull of the business.
    if (ec || !all_numbers_finite(body)) return error(req, 400, "The body is not valid JSON");
    if (!body.is_object()) return error(req, 400, "The body must be a JSON object");
  }
  // Holds references and views into body, who and req, so a handler must not keep it beyond its
  // return. The who pointer is null on routes that need no token.
  const call c{body, who ? &*who : nullptr, util::trim(req["X-Velmor-Device"])};
  return reply(req, (this->*(r->handler))(req, c));
}

// Touches neither service: it shows that the process answers, not that its database does.
api_reply router::health(const request&, const call&) {
  return {200, json::object{{"status", "ok"}}};
}

// get_object() relies on route_request having refused a POST body that is not an object. The same
// holds for the other handlers that call it.
api_reply router::register_account(const request&, const call& c) {
  return accounts_.register_account(c.body.get_object());
}

api_reply router::verify_email(const request&, const call& c) {
  return accounts_.verify_email(c.body.get_object());
}

api_reply router::login(const request&, const call& c) {
  return accounts_.login(c.body.get_object());
}

api_reply router::refresh(const request&, const call& c) {
  return accounts_.refresh(c.body.get_object());
}

api_reply router::accept_invitation(const request&, const call& c) {
  return accounts_.accept_invitation(c.body.get_object());
}

// Dereferencing who depends on needs_token being true in this route's table row; the other
// handlers that use *c.who need the same.
api_reply router::members(const request&, const call& c) { return accounts_.list_members(*c.who); }

api_reply router::member_role(const request&, const call& c) {
  return accounts_.change_role(*c.who, c.body.get_object());
}

api_reply router::member_remove(const request&, const call& c) {
  return accounts_.remove_member(*c.who, c.body.get_object());
}

api_reply router::staff(const request&, const call& c) { return accounts_.list_staff(*c.who); }

api_reply router::member_pin(const request&, const call& c) {
  return accounts_.set_pin(*c.who, c.body.get_object());
}

api_reply router::invitations(const request&, const call& c) {
  return accounts_.list_invitations(*c.who);
}

api_reply router::invite(const request&, const call& c) {
  return accounts_.invite(*c.who, c.body.get_object());
}

api_reply router::invitation_cancel(const request&, const call& c) {
  return accounts_.cancel_invitation(*c.who, c.body.get_object());
}

api_reply router::push(const request&, const call& c) {
  return sync_.push(*c.who, c.device, c.body);
}

api_reply router::checksum(const request&, const call& c) { return sync_.checksum(*c.who); }

api_reply router::pull(const request& req, const call& c) {
  // The first since_version counts.
  if (auto parsed = boost::urls::parse_origin_form(req.target())) {
    // Keys and values arrive with percent escapes decoded. The value is passed on as text, with no
    // check here that it is a number.
    for (const auto& p : parsed->params()) {
      if (p.key == "since_version") return sync_.pull(*c.who, c.device, p.value);
    }
  }
  return error_reply(400, json::array{"since_version is required"});
}

}  // namespace velmor::cloud::http
