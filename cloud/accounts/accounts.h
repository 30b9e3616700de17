#pragma once
// Accounts: registration, e-mail confirmation, sign-in with its rate limit, token rotation and
// the bearer check of every other route. All calls block (database, argon2id) and run on the
// worker pool, never on the threads that serve sockets.
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/accounts/password.h"
#include "cloud/api_reply.h"
#include "cloud/mail/mailer.h"
#include "cloud/store/database.h"
#include "cloud/sync/fanout.h"

namespace velmor::cloud::accounts {

struct settings {
  bool require_verification = false;
  std::int64_t access_ttl_ms = 15LL * 60 * 1000;
  std::int64_t refresh_ttl_ms = 30LL * 24 * 60 * 60 * 1000;
  // A replaced refresh token still works this long: a lost reply, or two restores at once,
  // must not sign a device out.
  std::int64_t refresh_grace_ms = 60LL * 1000;
  std::int64_t code_ttl_ms = 15LL * 60 * 1000;
  int code_tries = 5;
  std::int64_t failure_window_ms = 15LL * 60 * 1000;
  int failure_limit = 10;
  // An invitation's code: how long it lives, how many wrong tries kill it, and how many
  // invitations one business may send in an hour.
  std::int64_t invitation_ttl_ms = 72LL * 60 * 60 * 1000;
  int invitation_tries = 5;
  int invitations_per_hour = 30;
};

// Longest accepted texts, in characters (e-mail addresses in bytes, as RFC 5321 counts them).
// Longer ones are refused with 400 before anything is hashed or stored.
namespace bounds {
inline constexpr std::size_t name = 100;
inline constexpr std::size_t business_name = 100;
inline constexpr std::size_t email = 254;
inline constexpr std::size_t password = 256;
inline constexpr std::size_t business_type = 50;
inline constexpr std::size_t code = 16;
inline constexpr std::size_t token = 256;
}  // namespace bounds

// Every failed registration rule, in the order of the form; empty when the request is valid.
std::vector<std::string> registration_problems(const boost::json::object& body);
// The over-long fields of a sign-in, confirmation or refresh body; empty when none is.
std::vector<std::string> length_problems(const boost::json::object& body);
// Every failed rule of an invitation {email, role, name?}.
std::vector<std::string> invitation_problems(const boost::json::object& body);
// Every failed rule of an acceptance {email, code, password, name?}; `new_user` adds the rules
// of a new account (a name of 2 characters or more, a password of 8 or more).
std::vector<std::string> acceptance_problems(const boost::json::object& body, bool new_user);
// Every failed rule of a change to one member {userId, role?}; `with_role` asks for the role.
std::vector<std::string> member_problems(const boost::json::object& body, bool with_role);

// Called after a commit that revoked a token family, so that realtime sockets holding one of
// its access tokens leave their rooms at once.
using revocation_hook = std::function<void(const std::string& family_id)>;

// A live access token: who holds it, its family and when it expires (ms since the epoch).
struct access_grant {
  principal who;
  std::string family_id;
  std::int64_t expires_at = 0;
};

class service {
 public:
  // `hasher` outlives the service; null: argon2id.
  service(store::database& db, mail::mailer& mailer, settings s,
          const password_hasher* hasher = nullptr);

  api_reply register_account(const boost::json::object& body);
  api_reply verify_email(const boost::json::object& body);
  api_reply login(const boost::json::object& body);
  api_reply refresh(const boost::json::object& body);
  // The caller behind a bearer token, when it is a live access token.
  std::optional<principal> authenticate(std::string_view access_token);
  // The same check, with the token's family and expiry (the realtime channel holds on to them).
  std::optional<access_grant> grant_of(std::string_view access_token);
  void on_revocation(revocation_hook hook) { revoked_ = std::move(hook); }
  // Staff changes (a PIN set, a role changed, a member joined or removed) are announced to the
  // business's realtime room through `f`, so that its terminals fetch the staff list at once.
  void announce_staff_through(sync::fanout& f) { staff_fanout_ = &f; }

  // Staff of the caller's business (the rules in staff_roles.h decide who may do what).
  api_reply list_members(const principal& who);
  api_reply change_role(const principal& who, const boost::json::object& body);
  api_reply remove_member(const principal& who, const boost::json::object& body);
  // Every member's name, role and PIN digest, for the hall terminals (any member may read it),
  // and the caller's own PIN digest {pinDigest} (null clears it).
  api_reply list_staff(const principal& who);
  api_reply set_pin(const principal& who, const boost::json::object& body);
  api_reply invite(const principal& who, const boost::json::object& body);
  api_reply list_invitations(const principal& who);
  api_reply cancel_invitation(const principal& who, const boost::json::object& body);
  // The invited person's side: the code from the mail, and a new password or their own.
  api_reply accept_invitation(const boost::json::object& body);

 private:
  struct issued {
    std::string access, refresh;
  };
  std::expected<issued, std::string> issue_tokens(store::connection& c, const std::string& family,
                                                  const std::string& user_id,
                                                  const std::string& business_id, std::int64_t now);
  // Signs into `business_id`, or into the user's oldest membership when it is empty; the error
  // is no_membership when the user does not belong to it (or to any business).
  std::expected<boost::json::object, std::string> sign_in_reply(
      store::connection& c, const std::string& user_id, const std::string& business_id = {});
  static constexpr std::string_view no_membership = "no membership";
  // Revokes every token the user holds for the business and answers their families.
  static std::expected<std::vector<std::string>, std::string> revoke_member_tokens(
      store::connection& c, const std::string& user_id, const std::string& business_id);
  void announce_revoked(const std::vector<std::string>& families);
  // Inside a staff change's transaction: stages `sync:update {senderDeviceId: "",
  // currentVersion, staff: true}` for the business (nothing without a fanout); after the commit
  // `staff_notice_committed` hands it on.
  std::expected<std::optional<boost::json::object>, std::string> stage_staff_notice(
      store::connection& c, const std::string& business_id);
  void staff_notice_committed(const std::string& business_id,
                              const std::optional<boost::json::object>& notice);
  void send_new_code(const std::string& email, const std::string& email_key);

  store::database& db_;
  mail::mailer& mailer_;
  settings settings_;
  const password_hasher& hasher_;
  // Unknown addresses are checked against this, so that they take as long as known ones.
  std::string dummy_hash_;
  revocation_hook revoked_;
  sync::fanout* staff_fanout_ = nullptr;
};

}  // namespace velmor::cloud::accounts
