#include "cloud/http/router.h"

#include <cmath>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "cloud/util/text.h"

namespace velmor::cloud::http {

namespace json = boost::json;

response json_response(const request& req, unsigned status, const json::value& body) {
  response res{static_cast<http::status>(status), req.version()};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = json::serialize(body);
  res.prepare_payload();
  return res;
}

namespace {

bool all_numbers_finite(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_: return std::isfinite(v.get_double());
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
    default: return true;
  }
}


response reply(const request& req, const api_reply& r) { return json_response(req, r.status, r.body); }

response error(const request& req, unsigned status, std::string_view message) {
  return reply(req, error_reply(status, json::string(message)));
}

bool is_json_content(const request& req) {
  const auto type = util::ascii_lower(util::trim(req[http::field::content_type]));
  const auto semi = type.find(';');
  return util::trim(std::string_view(type).substr(0, semi)) == "application/json";
}

std::string_view bearer_token(const request& req) {
  const auto header = util::trim(req[http::field::authorization]);
  if (header.size() < 7 || util::ascii_lower(header.substr(0, 7)) != "bearer ") return {};
  return util::trim(header.substr(7));
}

}  // namespace

void router::add_cors(const request& req, response& res) const {
  const auto origin = req[http::field::origin];
  if (origin.empty()) return;
  if (origin != std::string_view(app_origin) && !settings_.cors_origins.contains(std::string(origin))) return;
  res.set(http::field::access_control_allow_origin, origin);
  res.set(http::field::vary, "Origin");
}

response router::handle(const request& req) {
  const auto parsed = boost::urls::parse_origin_form(req.target());
  if (!parsed) {
    auto res = error(req, 400, "Bad request target");
    add_cors(req, res);
    return res;
  }
  std::string path = parsed->path();
  std::string query = parsed->query();
  response res = route(req, path, query);
  add_cors(req, res);
  return res;
}

response router::route(const request& req, std::string_view path, std::string_view) {
  const auto method = req.method();
  if (method == http::verb::options) {
    response res{http::status::no_content, req.version()};
    const auto origin = req[http::field::origin];
    if (!origin.empty() && (origin == std::string_view(app_origin) || settings_.cors_origins.contains(std::string(origin)))) {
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
  const auto route_path = path.substr(std::string_view("/api/v1").size());
  if (!path.starts_with("/api/v1/")) return error(req, 404, "Not Found");

  if (route_path == "/health" && method == http::verb::get) {
    return json_response(req, 200, json::object{{"status", "ok"}});
  }

  const bool auth_route = route_path == "/auth/register" || route_path == "/auth/verify-email" ||
                          route_path == "/auth/login" || route_path == "/auth/refresh";
  const bool sync_route = (route_path == "/sync/push" && method == http::verb::post) ||
                          ((route_path == "/sync/pull" || route_path == "/sync/checksum") &&
                           method == http::verb::get);
  if ((auth_route && method != http::verb::post) || (!auth_route && !sync_route)) {
    return error(req, 404, "Not Found");
  }

  std::optional<principal> who;
  if (sync_route) {
    who = accounts_.authenticate(bearer_token(req));
    if (!who) return error(req, 401, "Unauthorized");
  }

  json::value body;
  if (method == http::verb::post) {
    if (!is_json_content(req)) return error(req, 400, "Content-Type must be application/json");
    json::error_code ec;
    body = json::parse(req.body(), ec);
    // Boost.JSON reads 1e309 as infinity, which could never be written back as JSON: a stored
    // payload holding one would break every later pull of the business.
    if (ec || !all_numbers_finite(body)) return error(req, 400, "The body is not valid JSON");
    if (!body.is_object()) return error(req, 400, "The body must be a JSON object");
  }

  if (auth_route) {
    const auto& o = body.get_object();
    if (route_path == "/auth/register") return reply(req, accounts_.register_account(o));
    if (route_path == "/auth/verify-email") return reply(req, accounts_.verify_email(o));
    if (route_path == "/auth/login") return reply(req, accounts_.login(o));
    return reply(req, accounts_.refresh(o));
  }
  const auto device = util::trim(req["X-Velmor-Device"]);
  if (route_path == "/sync/push") return reply(req, sync_.push(*who, device, body));
  if (route_path == "/sync/checksum") return reply(req, sync_.checksum(*who));
  // /sync/pull: the first since_version counts.
  std::string since;
  bool found = false;
  if (auto parsed = boost::urls::parse_origin_form(req.target())) {
    for (const auto& p : parsed->params()) {
      if (p.key == "since_version") {
        since = p.value;
        found = true;
        break;
      }
    }
  }
  if (!found) return reply(req, error_reply(400, json::array{"since_version is required"}));
  return reply(req, sync_.pull(*who, device, since));
}

}  // namespace velmor::cloud::http
