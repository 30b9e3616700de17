/*
 * Answers who may act on whom for the staff routes: role_in reads a role on the caller's
 * connection, and may_manage compares it with the target's role. A database error and a missing
 * membership stay apart, so callers can answer them differently.
 */
#include "cloud/accounts/staff_checks.h"

#include <boost/json/string.hpp>

namespace velmor::cloud::accounts {

using store::connection;

api_reply forbidden(std::string_view message) {
  return error_reply(403, boost::json::string(message), "FORBIDDEN");
}

// The target matters only without "staff.manage": a manager passes for an operator, not for
// another manager.
bool may_manage(role actor, role target) {
  if (may(actor, "staff.manage")) return true;
  return may(actor, "staff.invite") && target == role::operator_;
}

std::expected<std::optional<role>, std::string> role_in(connection& c, const std::string& user_id,
                                                        const std::string& business_id,
                                                        std::string_view lock) {
  auto q = c.exec(std::string("SELECT role FROM memberships WHERE user_id = $1 AND "
                              "business_id = $2") +
                      std::string(lock),
                  {user_id, business_id});
  if (!q) return std::unexpected(q.error());
  if (q->empty()) return std::optional<role>();
  return std::optional<role>(role_named(q->text(0, 0)).value_or(role::operator_));
}

}  // namespace velmor::cloud::accounts
