#pragma once
// Turns one HTTP request into one response: CORS, the API routes, the web build, 404.
// Blocking (it calls the services); the server runs it on the worker pool, on the sync threads
// for push, pull and checksum, or on the hash lane for the routes that hash a password.
#include <array>
#include <optional>
#include <set>
#include <string>

#include "cloud/accounts/accounts.h"
#include "cloud/config.h"
#include "cloud/http/rate_limit.h"
#include "cloud/http/static_files.h"
#include "cloud/sync/service.h"

namespace velmor::cloud::http {

inline constexpr std::size_t body_limit = std::size_t{5} * 1024 * 1024;

struct router_settings {
  std::string web_root;
  std::set<std::string> cors_origins;
  // Requests per minute from one address (0: no limit).
  unsigned register_limit = 0;
  unsigned login_limit = 0;
  unsigned verify_limit = 0;
  // Peers whose X-Forwarded-For names the client (a reverse proxy in front of the service).
  std::set<std::string> trusted_proxies;
};

class router {
 public:
  router(router_settings s, accounts::service& accounts, sync::service& sync);

  // What the server decides before a request runs, on the connection's own thread (nothing in
  // here blocks): an answer already (a refusal by the per-address limit), or where to run it.
  struct admission {
    std::optional<response> answer;
    bool hashes = false;  // runs on the hash lane
    bool syncs = false;   // push, pull or checksum: runs on the sync threads
  };
  admission admit(const request& req, std::string_view peer);
  // The answer when the hash lane is full.
  response busy(const request& req) const;

  response handle(const request& req);

  // The CORS headers of an allowed origin. Every reply carries them, refusals and limits
  // included, so that the page can read why a request failed.
  void add_cors(const request& req, response& res) const;

 private:
  struct call {
    const boost::json::value& body;
    const principal* who;
    std::string_view device;
  };
  enum class limit { none, registering, signing_in, verifying };
  struct route {
    http::verb verb;
    std::string_view path;  // below /api/v1
    bool needs_token;
    limit limited_by;
    bool hashes;
    api_reply (router::*handler)(const request&, const call&);
  };

  static const route* find(http::verb verb, std::string_view api_path);
  response route_request(const request& req, std::string_view path);
  bool origin_allowed(std::string_view origin) const;
  std::string client_address(const request& req, std::string_view peer) const;

  api_reply health(const request&, const call&);
  api_reply register_account(const request&, const call&);
  api_reply verify_email(const request&, const call&);
  api_reply login(const request&, const call&);
  api_reply refresh(const request&, const call&);
  api_reply push(const request&, const call&);
  api_reply pull(const request&, const call&);
  api_reply checksum(const request&, const call&);
  api_reply accept_invitation(const request&, const call&);
  api_reply members(const request&, const call&);
  api_reply member_role(const request&, const call&);
  api_reply member_remove(const request&, const call&);
  api_reply staff(const request&, const call&);
  api_reply member_pin(const request&, const call&);
  api_reply invitations(const request&, const call&);
  api_reply invite(const request&, const call&);
  api_reply invitation_cancel(const request&, const call&);

  static const std::array<route, 17> routes_;

  router_settings settings_;
  accounts::service& accounts_;
  sync::service& sync_;
  rate_limiter registering_, signing_in_, verifying_;
};

// A JSON reply with the headers every API answer has.
response json_response(const request& req, unsigned status, const boost::json::value& body);

}  // namespace velmor::cloud::http
