// The people of a business: the member list, role changes and removals (the invitations are in
// staff_invitations.cpp). Every check of who may do what reads the caller's role inside the same
// transaction as the change, so that a role taken away a second ago already counts.
#include <boost/json/array.hpp>

#include "cloud/accounts/accounts.h"
#include "cloud/accounts/body_fields.h"
#include "cloud/accounts/staff_checks.h"
#include "cloud/accounts/staff_roles.h"
#include "cloud/util/crypto.h"
#include "cloud/util/log.h"
#include "cloud/util/text.h"

namespace velmor::cloud::accounts {

namespace json = boost::json;
using store::connection;

namespace {

// Lower is more: a change to a higher number takes permissions away.
int rank(role r) {
  // These ranks serve only to compare two roles in change_role: manager to operator goes from 1 to
  // 2 and counts as a loss, while operator to manager goes from 2 to 1 and does not.
  switch (r) {
    case role::owner:
      return 0;
    case role::manager:
      return 1;
    case role::operator_:
      return 2;
  }
  // Reached only by a value outside the three enumerators, which then ranks with the operators,
  // the least.
  return 2;
}

// The permissions are worked out from the role on each call, not read from the membership row, so
// the member list and the reply to a role change show the same set for the same role.
json::object member_json(const std::string& id, const std::string& name, const std::string& email,
                         role r) {
  json::array permissions;
  for (auto p : permissions_of(r)) permissions.emplace_back(p);
  return json::object{{"id", id},
                      {"name", name},
                      {"email", email},
                      {"role", name_of(r)},
                      {"permissions", std::move(permissions)}};
}

// Whether another owner than `user_id` remains. The owners' rows are locked, so that two owners
// demoting or removing each other at once cannot both succeed.
std::expected<bool, std::string> another_owner(connection& c, const std::string& business_id,
                                               const std::string& user_id, std::string_view lock) {
  // `lock` is pasted on as the end of the statement, so nothing may follow the WHERE clause here.
  // The rows are fetched, not counted, because PostgreSQL does not accept FOR UPDATE together with
  // an aggregate.
  auto q = c.exec(std::string("SELECT user_id FROM memberships WHERE business_id = $1 AND "
                              "role = 'owner'") +
                      std::string(lock),
                  {business_id});
  if (!q) return std::unexpected(q.error());
  // With owners A and B and user A the loop finds B and answers true; with A alone, or with no
  // owner at all, it runs out and answers false.
  for (std::size_t i = 0; i < q->rows.size(); ++i) {
    if (q->text(i, 0) != user_id) return true;
  }
  return false;
}

}  // namespace

// Ends the sessions of one user in one business; the user's tokens for other businesses keep
// working. It runs in the caller's transaction and returns the token families it hit, which the
// caller hands to announce_revoked once that transaction has committed.
std::expected<std::vector<std::string>, std::string> service::revoke_member_tokens(
    connection& c, const std::string& user_id, const std::string& business_id) {
  // The families must be collected before the updates below, because afterwards no row matches
  // `revoked = 0` and the list would come out empty. UNION drops duplicates, so a family with both
  // live refresh and live access tokens is returned once.
  auto f = c.exec(
      "SELECT family_id FROM refresh_tokens WHERE user_id = $1 AND business_id = $2 AND "
      "revoked = 0 UNION SELECT family_id FROM access_tokens WHERE user_id = $1 AND "
      "business_id = $2 AND revoked = 0",
      {user_id, business_id});
  if (!f) return std::unexpected(f.error());
  std::vector<std::string> families;
  for (std::size_t i = 0; i < f->rows.size(); ++i) families.push_back(f->text(i, 0));
  // Both tables have to be updated: a refresh token left live could still be exchanged for new
  // access tokens, and an access token left live would stay usable by itself.
  auto r = c.exec(
      "UPDATE refresh_tokens SET revoked = 1 WHERE user_id = $1 AND business_id = $2 AND "
      "revoked = 0",
      {user_id, business_id});
  if (!r) return std::unexpected(r.error());
  auto a = c.exec(
      "UPDATE access_tokens SET revoked = 1 WHERE user_id = $1 AND business_id = $2 AND "
      "revoked = 0",
      {user_id, business_id});
  if (!a) return std::unexpected(a.error());
  return families;
}

// Tells the callback about each family. It does nothing when no callback is set or the list is
// empty, so callers need not check first. Call it after the commit, since a rollback would leave
// the announced tokens valid.
void service::announce_revoked(const std::vector<std::string>& families) {
  if (!revoked_) return;
  for (const auto& family : families) revoked_(family);
}

api_reply service::list_members(const principal& who) {
  std::optional<api_reply> refusal;
  json::array members;
  // The final argument is false for transactions that only read, here and in the other listings;
  // those that write pass true.
  auto done = db_.transact(
      [&](connection& c) -> std::expected<void, std::string> {
        // No lock is asked for, as nothing is changed on the strength of this role.
        auto actor = role_in(c, who.user_id, who.business_id, "");
        if (!actor) return std::unexpected(actor.error());
        // The result has two layers: the outer one carries a database error, the inner one is
        // empty when the caller is no member. A caller who is no member gets the same 403 as one
        // whose role lacks the permission.
        if (!*actor || !may(**actor, "staff.view")) {
          refusal = forbidden("Only an owner or a manager may see the members");
          return {};
        }
        // The id as second sort key keeps members with equal names in a steady order from call to
        // call.
        auto q = c.exec(
            "SELECT u.id, u.name, u.email, m.role FROM memberships m JOIN users u ON u.id = "
            "m.user_id WHERE m.business_id = $1 ORDER BY u.name, u.id",
            {who.business_id});
        if (!q) return std::unexpected(q.error());
        for (std::size_t i = 0; i < q->rows.size(); ++i) {
          // A stored role name that is not recognised is shown as operator, which agrees with how
          // role_in reads it.
          members.emplace_back(member_json(q->text(i, 0), q->text(i, 1), q->text(i, 2),
                                           role_named(q->text(i, 3)).value_or(role::operator_)));
        }
        return {};
      },
      false);
  // A database error is looked at before the refusal: the first goes through trouble, the second
  // is an ordinary result of the transaction with its own reply.
  if (!done) return trouble("listing members", done.error());
  if (refusal) return std::move(*refusal);
  return {200, json::object{{"members", std::move(members)}}};
}

// Changes one member's role. All refusals are decided before the first write, so a refused request
// alters nothing. What must be told to others is gathered in `revoked` and `notice` inside the
// transaction and sent only after it has committed.
api_reply service::change_role(const principal& who, const json::object& body) {
  if (auto problems = member_problems(body, true); !problems.empty()) return invalid(problems);
  const std::string target = text_of(body, "userId");
  // The rules above admit known roles only.
  const role to = role_named(text_of(body, "role")).value_or(role::operator_);
  std::optional<api_reply> refusal;
  std::vector<std::string> revoked;
  std::optional<json::object> notice;
  json::object member;
  auto done = db_.transact(
      [&](connection& c) -> std::expected<void, std::string> {
        // The same lock clause goes to every membership read below, so the roles the decision
        // rests on cannot change before the update is committed.
        const auto lock = db_.for_update();
        auto actor = role_in(c, who.user_id, who.business_id, lock);
        if (!actor) return std::unexpected(actor.error());
        if (!*actor || !may(**actor, "staff.manage")) {
          refusal = forbidden("Only an owner may change a member's role");
          return {};
        }
        auto from = role_in(c, target, who.business_id, lock);
        if (!from) return std::unexpected(from.error());
        if (!*from) {
          refusal = error_reply(404, "No such member in this business", "MEMBER_NOT_FOUND");
          return {};
        }
        // Only a step down from owner can leave the business without one. A sole owner set to
        // manager gets the 409, while a sole owner set to owner again passes here and skips the
        // update below.
        if (**from == role::owner && to != role::owner) {
          auto others = another_owner(c, who.business_id, target, lock);
          if (!others) return std::unexpected(others.error());
          if (!*others) {
            refusal = error_reply(409, "A business needs at least one owner", "LAST_OWNER");
            return {};
          }
        }
        // Asking for the role the member already has writes nothing, ends no session and stages no
        // notice, yet still answers 200 with the member.
        if (**from != to) {
          auto u =
              c.exec("UPDATE memberships SET role = $3 WHERE user_id = $1 AND business_id = $2",
                     {target, who.business_id, std::string(name_of(to))});
          if (!u) return std::unexpected(u.error());
          // Permissions taken away end the member's sessions, so that no device goes on with
          // the old role; a promotion reaches their devices with the next token renewal.
          if (rank(to) > rank(**from)) {
            // Done on the same connection as the role update, so a failure here undoes the new
            // role too, and the lesser role never stands beside live tokens.
            auto families = revoke_member_tokens(c, target, who.business_id);
            if (!families) return std::unexpected(families.error());
            revoked = std::move(*families);
          }
          // The notice is staged within the transaction and passed on by staff_notice_committed
          // after it, so a change that is rolled back announces nothing.
          auto staged = stage_staff_notice(c, who.business_id);
          if (!staged) return std::unexpected(staged.error());
          notice = std::move(*staged);
        }
        auto q = c.exec("SELECT name, email FROM users WHERE id = $1", {target});
        if (!q) return std::unexpected(q.error());
        // The reply is built from `to`, the role just written, so the membership is not read
        // again. Without a users row the member stays an empty object.
        if (!q->empty()) member = member_json(target, q->text(0, 0), q->text(0, 1), to);
        return {};
      },
      true);
  if (!done) return trouble("changing a role", done.error());
  if (refusal) {
    util::log_line("role change refused");
    return std::move(*refusal);
  }
  // The list is empty after a promotion or an unchanged role, and then no session is told
  // anything.
  announce_revoked(revoked);
  staff_notice_committed(who.business_id, notice);
  util::log_line("role changed: user " + target + " of business " + who.business_id + " is " +
                 std::string(name_of(to)));
  return {200, json::object{{"member", std::move(member)}}};
}

// Removes a member in the same pattern as change_role: lock and decide first, then write, then
// announce after the commit.
api_reply service::remove_member(const principal& who, const json::object& body) {
  if (auto problems = member_problems(body, false); !problems.empty()) return invalid(problems);
  const std::string target = text_of(body, "userId");
  std::optional<api_reply> refusal;
  std::vector<std::string> revoked;
  std::optional<json::object> notice;
  auto done = db_.transact(
      [&](connection& c) -> std::expected<void, std::string> {
        const auto lock = db_.for_update();
        auto actor = role_in(c, who.user_id, who.business_id, lock);
        if (!actor) return std::unexpected(actor.error());
        // This first gate is wider than the one in change_role, because managers may remove some
        // members; may_manage below narrows it once the target's role is known.
        if (!*actor || !may(**actor, "staff.invite")) {
          refusal = forbidden("Only an owner or a manager may remove a member");
          return {};
        }
        auto of = role_in(c, target, who.business_id, lock);
        if (!of) return std::unexpected(of.error());
        if (!*of) {
          refusal = error_reply(404, "No such member in this business", "MEMBER_NOT_FOUND");
          return {};
        }
        // A manager gets past this for an operator but not for another manager, for an owner or
        // for themselves. An owner gets past it for anyone, so the check on the last owner still
        // has to follow.
        if (!may_manage(**actor, **of)) {
          refusal = forbidden("A manager may remove operators only");
          return {};
        }
        // Owners may remove themselves as well, provided another owner stays.
        if (**of == role::owner) {
          auto others = another_owner(c, who.business_id, target, lock);
          if (!others) return std::unexpected(others.error());
          if (!*others) {
            refusal = error_reply(409, "A business needs at least one owner", "LAST_OWNER");
            return {};
          }
        }
        auto d = c.exec("DELETE FROM memberships WHERE user_id = $1 AND business_id = $2",
                        {target, who.business_id});
        if (!d) return std::unexpected(d.error());
        // Removal ends the sessions whatever role the member had, unlike a role change, where a
        // promotion leaves them running.
        auto families = revoke_member_tokens(c, target, who.business_id);
        if (!families) return std::unexpected(families.error());
        revoked = std::move(*families);
        auto staged = stage_staff_notice(c, who.business_id);
        if (!staged) return std::unexpected(staged.error());
        notice = std::move(*staged);
        return {};
      },
      true);
  if (!done) return trouble("removing a member", done.error());
  if (refusal) {
    util::log_line("member removal refused");
    return std::move(*refusal);
  }
  // Only after the commit: a socket told to leave must not be able to join again meanwhile.
  announce_revoked(revoked);
  staff_notice_committed(who.business_id, notice);
  // The number logged counts token families, not single tokens.
  util::log_line("member removed: user " + target + " from business " + who.business_id + ", " +
                 std::to_string(revoked.size()) + " sessions ended");
  return {200, json::object{{"removed", true}}};
}

}  // namespace velmor::cloud::accounts
