#pragma once
// Accounts: registration, e-mail confirmation, sign-in with its rate limit, token rotation and
// the bearer check of every other route. All calls block (database, argon2id) and run on the
// worker pool, never on the threads that serve sockets.
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/api_reply.h"
#include "cloud/mail/mailer.h"
#include "cloud/store/database.h"

namespace velmor::cloud::accounts {

struct settings {
  bool require_verification = false;
  std::int64_t access_ttl_ms = 15 * 60 * 1000;
  std::int64_t refresh_ttl_ms = 30LL * 24 * 60 * 60 * 1000;
  // A replaced refresh token still works this long: a lost reply, or two restores at once,
  // must not sign a device out.
  std::int64_t refresh_grace_ms = 60 * 1000;
  std::int64_t code_ttl_ms = 15 * 60 * 1000;
  int code_tries = 5;
  std::int64_t failure_window_ms = 15 * 60 * 1000;
  int failure_limit = 10;
};

// Every failed registration rule, in the order of the form; empty when the request is valid.
std::vector<std::string> registration_problems(const boost::json::object& body);

class service {
 public:
  service(store::database& db, mail::mailer& mailer, settings s)
      : db_(db), mailer_(mailer), settings_(s) {}

  api_reply register_account(const boost::json::object& body);
  api_reply verify_email(const boost::json::object& body);
  api_reply login(const boost::json::object& body);
  api_reply refresh(const boost::json::object& body);
  // The caller behind a bearer token, when it is a live access token.
  std::optional<principal> authenticate(std::string_view access_token);

 private:
  struct issued {
    std::string access, refresh;
  };
  std::expected<issued, std::string> issue_tokens(store::connection& c, const std::string& family,
                                                  const std::string& user_id,
                                                  const std::string& business_id, std::int64_t now);
  std::expected<boost::json::object, std::string> sign_in_reply(store::connection& c,
                                                               const std::string& user_id);
  void send_new_code(const std::string& email, const std::string& email_key);

  store::database& db_;
  mail::mailer& mailer_;
  settings settings_;
};

}  // namespace velmor::cloud::accounts
