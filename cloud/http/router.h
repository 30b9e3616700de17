#pragma once
// Turns one HTTP request into one response: CORS, the API routes, the web build, 404.
// Blocking (it calls the services); the server runs it on the worker pool.
#include <set>
#include <string>

#include "cloud/accounts/accounts.h"
#include "cloud/config.h"
#include "cloud/http/static_files.h"
#include "cloud/sync/service.h"

namespace velmor::cloud::http {

inline constexpr std::size_t body_limit = 5 * 1024 * 1024;

struct router_settings {
  std::string web_root;
  std::set<std::string> cors_origins;
};

class router {
 public:
  router(router_settings s, accounts::service& accounts, sync::service& sync)
      : settings_(std::move(s)), accounts_(accounts), sync_(sync) {}

  response handle(const request& req);

 private:
  response route(const request& req, std::string_view path, std::string_view query);
  void add_cors(const request& req, response& res) const;

  router_settings settings_;
  accounts::service& accounts_;
  sync::service& sync_;
};

// A JSON reply with the headers every API answer has.
response json_response(const request& req, unsigned status, const boost::json::value& body);

}  // namespace velmor::cloud::http
