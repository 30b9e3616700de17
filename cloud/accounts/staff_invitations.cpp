// Invitations to a business: sent by e-mail with a code (or to the log without SMTP), listed,
// cancelled, and accepted by a new or an existing user. Who may invite whom is read inside the
// same transaction as the change.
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

// Stores an invitation and then mails its code. The transaction settles the caller's rights, the
// hourly limit and the replacement of an earlier invitation; the mail goes out only once the row
// is committed.
api_reply service::invite(const principal& who, const json::object& body) {
  if (auto problems = invitation_problems(body); !problems.empty()) return invalid(problems);
  const std::string email(util::trim(text_of(body, "email")));
  const std::string email_key = util::ascii_lower(email);
  const std::string name(util::trim(text_of(body, "name")));
  const role as = role_named(text_of(body, "role")).value_or(role::operator_);
  // The plain code lives only in this call, for the mail; the row gets its SHA-256 hash, so the
  // code cannot be read back later and sending again means a new one.
  const std::string code = util::six_digit_code();
  const std::string id = util::uuid_v4();
  std::optional<api_reply> refusal;
  std::string business_name;
  std::int64_t expires_at = 0;
  auto done = db_.transact(
      [&](connection& c) -> std::expected<void, std::string> {
        // One reading of the clock serves the hourly window, the expiry and the creation time, so
        // they agree with each other.
        const auto now = util::now_ms();
        auto actor = role_in(c, who.user_id, who.business_id, db_.for_update());
        if (!actor) return std::unexpected(actor.error());
        if (!*actor || !may(**actor, "staff.invite")) {
          refusal = forbidden("Only an owner or a manager may invite");
          return {};
        }
        // The gate above asks whether the caller may invite at all, this one whether they may hand
        // out this role: a manager inviting another manager stops here.
        if (!may_manage(**actor, as)) {
          refusal = forbidden("A manager may invite operators only");
          return {};
        }
        // An invitation knows an address and not a user id, so membership is looked up through the
        // users table by the address key.
        auto member = c.exec(
            "SELECT 1 FROM memberships m JOIN users u ON u.id = m.user_id WHERE u.email_key = $1 "
            "AND m.business_id = $2",
            {email_key, who.business_id});
        if (!member) return std::unexpected(member.error());
        if (!member->empty()) {
          refusal =
              error_reply(409, "This person is already a member of the business", "ALREADY_MEMBER");
          return {};
        }
        // Sending again replaces the earlier invitation and its code; a manager may not replace
        // an owner's invitation of a manager.
        auto earlier = c.exec(
            "SELECT role FROM invitations WHERE business_id = $1 AND "
            "email_key = $2",
            {who.business_id, email_key});
        if (!earlier) return std::unexpected(earlier.error());
        // A stored role that is not recognised counts as owner here, the opposite of the default
        // in role_in: there the doubt gives a person the least rights, here it gives the
        // invitation the most protection, so a manager may not replace it.
        if (!earlier->empty() &&
            !may_manage(**actor, role_named(earlier->text(0, 0)).value_or(role::owner))) {
          refusal = forbidden("A manager may invite operators only");
          return {};
        }
        // Rows an hour old or older (3,600,000 ms) go first, so the plain count that follows
        // covers just the last hour. The count relies on this delete having run before it.
        auto swept = c.exec("DELETE FROM invitation_sends WHERE business_id = $1 AND at <= $2",
                            {who.business_id, now - 3600LL * 1000});
        if (!swept) return std::unexpected(swept.error());
        auto sent = c.exec("SELECT COUNT(*) FROM invitation_sends WHERE business_id = $1",
                           {who.business_id});
        if (!sent) return std::unexpected(sent.error());
        // With a limit of 20, the request that finds 20 rows is refused. It has not added a row of
        // its own yet, so refused attempts do not prolong the wait.
        if (sent->integer(0, 0) >= settings_.invitations_per_hour) {
          refusal = error_reply(429, "Too many invitations in the last hour. Try again later.",
                                "TOO_MANY_INVITATIONS");
          return {};
        }
        // The send is recorded before any mail leaves, so a replacement, or an invitation whose
        // mail then fails, uses up the hourly allowance too.
        auto noted = c.exec("INSERT INTO invitation_sends (business_id, at) VALUES ($1, $2)",
                            {who.business_id, now});
        if (!noted) return std::unexpected(noted.error());
        // Two clean-ups in one statement: the earlier invitation of this address to this business,
        // and invitations of any business that expired more than a day ago. The parentheses keep
        // the second part from being tied to this business.
        auto old = c.exec(
            "DELETE FROM invitations WHERE (business_id = $1 AND email_key = $2) "
            "OR expires_at < $3",
            {who.business_id, email_key, now - 24LL * 3600 * 1000});
        if (!old) return std::unexpected(old.error());
        expires_at = now + settings_.invitation_ttl_ms;
        // The new row starts with no tries used, so sending again also gives the invited person a
        // fresh set of attempts.
        auto made = c.exec(
            "INSERT INTO invitations (id, business_id, email, email_key, name, role, code_hash, "
            "expires_at, tries, invited_by, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
            "0, $9, $10)",
            {id, who.business_id, email, email_key, name, std::string(name_of(as)),
             util::sha256_hex(code), expires_at, who.user_id, now});
        if (!made) return std::unexpected(made.error());
        auto b = c.exec("SELECT name FROM businesses WHERE id = $1", {who.business_id});
        if (!b) return std::unexpected(b.error());
        // If the business has no row, the name stays empty and the invitation is still made.
        if (!b->empty()) business_name = b->text(0, 0);
        return {};
      },
      true);
  if (!done) return trouble("an invitation", done.error());
  if (refusal) {
    util::log_line("invitation refused");
    return std::move(*refusal);
  }
  // Whole hours, rounded down: a lifetime of 5,400,000 ms, an hour and a half, is passed on as 1.
  const auto hours = static_cast<int>(settings_.invitation_ttl_ms / (3600LL * 1000));
  // Sent outside the transaction, so no lock is held while the mailer works and no code goes out
  // for an invitation that was rolled back. If sending fails the invitation stays, and the reply
  // is still 201 with `mailSent` false.
  const bool mailed =
      mailer_.send_invitation(email, business_name, std::string(name_of(as)), code, hours);
  // `mailSent` stays true for the log as well (older programs read it that way); `delivery` tells
  // the owner where the code actually went.
  const std::string delivery = !mailed ? "failed" : mailer_.by_smtp() ? "mail" : "log";
  // Only the id, business and role are logged on this line, neither the address nor the code.
  util::log_line("invitation " + id + " to business " + who.business_id + " as " +
                 std::string(name_of(as)));
  return {201, json::object{{"invitation", json::object{{"id", id},
                                                        {"email", email},
                                                        {"name", name},
                                                        {"role", name_of(as)},
                                                        {"expiresAt", expires_at}}},
                            {"mailSent", mailed},
                            {"delivery", delivery}}};
}

// Lists the invitations that can still be accepted, under the same permission as the member list.
api_reply service::list_invitations(const principal& who) {
  std::optional<api_reply> refusal;
  json::array list;
  auto done = db_.transact(
      [&](connection& c) -> std::expected<void, std::string> {
        auto actor = role_in(c, who.user_id, who.business_id, "");
        if (!actor) return std::unexpected(actor.error());
        if (!*actor || !may(**actor, "staff.view")) {
          refusal = forbidden("Only an owner or a manager may see the invitations");
          return {};
        }
        // The conditions on expiry and tries are those accept_invitation uses, so an invitation
        // that can no longer be accepted is not shown. The LEFT JOIN keeps an invitation whose
        // inviter has no users row; that inviter's name is then empty.
        auto q = c.exec(
            "SELECT i.id, i.email, i.name, i.role, i.expires_at, i.invited_by, "
            "COALESCE(u.name, '') FROM invitations i LEFT JOIN users u ON u.id = i.invited_by "
            "WHERE i.business_id = $1 AND i.expires_at > $2 AND i.tries < $3 "
            "ORDER BY i.created_at, i.id",
            {who.business_id, util::now_ms(), std::int64_t{settings_.invitation_tries}});
        if (!q) return std::unexpected(q.error());
        for (std::size_t i = 0; i < q->rows.size(); ++i) {
          list.emplace_back(json::object{
              {"id", q->text(i, 0)},
              {"email", q->text(i, 1)},
              {"name", q->text(i, 2)},
              {"role", q->text(i, 3)},
              {"expiresAt", q->integer(i, 4)},
              {"invitedBy", json::object{{"id", q->text(i, 5)}, {"name", q->text(i, 6)}}}});
        }
        return {};
      },
      false);
  if (!done) return trouble("listing invitations", done.error());
  if (refusal) return std::move(*refusal);
  return {200, json::object{{"invitations", std::move(list)}}};
}

// Deletes an invitation by id, after the caller's role and then the invitation's own role have
// been checked.
api_reply service::cancel_invitation(const principal& who, const json::object& body) {
  const std::string id = text_of(body, "invitationId");
  // An empty or overlong id is turned away before any transaction is opened.
  if (id.empty() || id.size() > bounds::token)
    return invalid({"invitationId must be the id of an invitation"});
  std::optional<api_reply> refusal;
  auto done = db_.transact(
      [&](connection& c) -> std::expected<void, std::string> {
        auto actor = role_in(c, who.user_id, who.business_id, db_.for_update());
        if (!actor) return std::unexpected(actor.error());
        if (!*actor || !may(**actor, "staff.invite")) {
          refusal = forbidden("Only an owner or a manager may cancel an invitation");
          return {};
        }
        // The business is part of the search, so the id of another business's invitation gives the
        // same 404 as an id that does not exist.
        auto q = c.exec("SELECT role FROM invitations WHERE id = $1 AND business_id = $2",
                        {id, who.business_id});
        if (!q) return std::unexpected(q.error());
        if (q->empty()) {
          refusal = error_reply(404, "No such invitation in this business", "INVITATION_NOT_FOUND");
          return {};
        }
        // As in invite, a role name that is not recognised counts as owner, so only someone who
        // may manage owners can cancel such an invitation.
        if (!may_manage(**actor, role_named(q->text(0, 0)).value_or(role::owner))) {
          refusal = forbidden("A manager may cancel invitations of operators only");
          return {};
        }
        // The id alone is enough here, because the query above has already tied it to the caller's
        // business.
        auto d = c.exec("DELETE FROM invitations WHERE id = $1", {id});
        if (!d) return std::unexpected(d.error());
        return {};
      },
      true);
  if (!done) return trouble("cancelling an invitation", done.error());
  if (refusal) return std::move(*refusal);
  util::log_line("invitation " + id + " cancelled");
  return {200, json::object{{"cancelled", true}}};
}

// Works in stages: a reading transaction finds the account and the matching invitation, the
// password is hashed or verified with no transaction open, and a writing transaction checks the
// invitation again before using it. The second check is needed because the first transaction's
// findings may be out of date by then.
api_reply service::accept_invitation(const json::object& body) {
  if (auto problems = acceptance_problems(body, false); !problems.empty()) return invalid(problems);
  // A new account keeps the address as the inviter wrote it.
  const std::string email_key = util::ascii_lower(util::trim(text_of(body, "email")));
  // Only hashes are compared, so the code is hashed in the same way as in invite; trimming lets a
  // code pasted with spaces around it still match.
  const std::string code_hash = util::sha256_hex(util::trim(text_of(body, "code")));
  const std::string password = text_of(body, "password");

  struct invitation {
    std::string id, business_id, role, name, email;
  };
  std::optional<invitation> match;
  std::int64_t failures = 0;
  std::string user_id, stored_hash;
  auto read = db_.transact(
      [&](connection& c) -> std::expected<void, std::string> {
        // This is the table that a wrong password below adds to, so earlier failures for the
        // address hold back accepting an invitation as well.
        auto f = c.exec("SELECT COUNT(*) FROM login_failures WHERE email_key = $1 AND at > $2",
                        {email_key, util::now_ms() - settings_.failure_window_ms});
        if (!f) return std::unexpected(f.error());
        failures = f->integer(0, 0);
        auto u = c.exec("SELECT id, password_hash FROM users WHERE email_key = $1", {email_key});
        if (!u) return std::unexpected(u.error());
        // An empty `user_id` after this transaction means that the address has no account yet;
        // `new_user` rests on that.
        if (!u->empty()) {
          user_id = u->text(0, 0);
          stored_hash = u->text(0, 1);
        }
        // One address can hold invitations from several businesses at once, so every live row is
        // tried against the code.
        auto q = c.exec(
            "SELECT id, code_hash, business_id, role, name, email FROM invitations WHERE "
            "email_key = $1 "
            "AND expires_at > $2 AND tries < $3",
            {email_key, util::now_ms(), std::int64_t{settings_.invitation_tries}});
        if (!q) return std::unexpected(q.error());
        for (std::size_t i = 0; i < q->rows.size(); ++i) {
          // The comparison stands before `!match` on purpose: the other way round, && would skip
          // it for the rows after a hit. The first matching row is kept.
          if (util::equal_constant_time(q->text(i, 1), code_hash) && !match) {
            match = invitation{q->text(i, 0), q->text(i, 2), q->text(i, 3), q->text(i, 4),
                               q->text(i, 5)};
          }
        }
        return {};
      },
      false);
  if (!read) return trouble("accepting an invitation", read.error());
  // Checked before the code's result is used: at the limit even a right code is refused, and a
  // wrong one does not use up a try.
  if (failures >= settings_.failure_limit) {
    util::log_line("invitation refused: too many failures for one address");
    return error_reply(429, "Too many failed sign-in attempts. Try again later.",
                       "TOO_MANY_ATTEMPTS");
  }
  // Shared by the wrong code, the expired invitation, the address without invitations and the
  // invitation that vanished in between, so the reply does not tell these cases apart.
  const auto wrong_code = [] {
    util::log_line("invitation refused: wrong or expired code");
    return error_reply(400, "The code is wrong or has expired", "INVALID_CODE");
  };
  if (!match) {
    // Every live invitation of the address pays for a wrong code: five in all kill them.
    auto counted = db_.transact(
        [&](connection& c) -> std::expected<void, std::string> {
          // This needs its own writing transaction, as the one above only reads. For an address
          // without live invitations it changes no row, and the reply is the same.
          auto t = c.exec(
              "UPDATE invitations SET tries = tries + 1 WHERE email_key = $1 AND expires_at > $2",
              {email_key, util::now_ms()});
          if (!t) return std::unexpected(t.error());
          return {};
        },
        true);
    if (!counted) return trouble("accepting an invitation", counted.error());
    return wrong_code();
  }

  // Must be taken before the branch below, which fills `user_id` for a new account as well; after
  // that an empty id no longer marks a new user.
  const bool new_user = user_id.empty();
  std::string new_hash;
  if (new_user) {
    // The new account's own rules, told only to the holder of a right code; the name the
    // invitation gave stands in for a missing one.
    json::object account = body;
    // The name is filled into a copy so that the full rules check the name the account will get,
    // while `body` stays as it was sent.
    if (util::trim(text_of(body, "name")).empty()) account["name"] = match->name;
    if (auto problems = acceptance_problems(account, true); !problems.empty())
      return invalid(problems);
    // Hashing a password is slow by design, so it happens between the transactions and not while
    // rows are locked.
    new_hash = hasher_.hash(password);
    // An empty hash is the sign that hashing failed; stopping here keeps an account without a
    // usable password hash from being stored.
    if (new_hash.empty()) return trouble("password hashing", "out of memory");
    // The id is chosen now because the user row, the membership and the sign-in reply in the
    // transaction below all need it.
    user_id = util::uuid_v4();
  } else if (!hasher_.verify(stored_hash, password)) {
    // An existing account joins with its own password; a wrong one counts as a failed sign-in.
    auto noted = db_.transact(
        [&](connection& c) -> std::expected<void, std::string> {
          // Only this failure is recorded as a sign-in failure; a wrong code costs the invitations
          // a try instead.
          auto i = c.exec("INSERT INTO login_failures (email_key, at) VALUES ($1, $2)",
                          {email_key, util::now_ms()});
          if (!i) return std::unexpected(i.error());
          return {};
        },
        true);
    if (!noted) return trouble("accepting an invitation", noted.error());
    util::log_line("invitation refused: wrong password for an existing account");
    return error_reply(401, "Invalid e-mail or password", "INVALID_CREDENTIALS");
  }

  std::string name(util::trim(text_of(body, "name")));
  if (name.empty()) name = match->name;
  // `gone` is the starting value, so the early return for a vanished invitation needs no
  // assignment; the other two outcomes are set explicitly.
  enum class outcome { joined, gone, taken } result = outcome::gone;
  json::object reply;
  std::optional<json::object> notice;
  auto done = db_.transact(
      [&](connection& c) -> std::expected<void, std::string> {
        const auto now = util::now_ms();
        // Cancelled, replaced or used by another request meanwhile: the code no longer holds.
        auto still = c.exec(std::string("SELECT 1 FROM invitations WHERE id = $1 AND "
                                        "code_hash = $2 AND expires_at > $3 AND tries < $4") +
                                std::string(db_.for_update()),
                            {match->id, code_hash, now, std::int64_t{settings_.invitation_tries}});
        if (!still) return std::unexpected(still.error());
        if (still->empty()) return {};
        if (new_user) {
          // The address may have been registered since the first read. The insert then changes 0
          // rows and the transaction stops before the membership, leaving the invitation in place
          // so that the person can accept it with the existing account's password. A new account
          // starts out verified, as the code reached its address.
          auto u = c.exec(
              "INSERT INTO users (id, name, email, email_key, password_hash, verified, "
              "created_at) VALUES ($1, $2, $3, $4, $5, 1, $6) ON CONFLICT (email_key) DO NOTHING",
              {user_id, name, match->email, email_key, new_hash, now});
          if (!u) return std::unexpected(u.error());
          if (u->changed == 0) {
            result = outcome::taken;
            return {};
          }
        } else {
          // The code reached the address: it is confirmed now.
          auto v = c.exec("UPDATE users SET verified = 1 WHERE id = $1", {user_id});
          if (!v) return std::unexpected(v.error());
        }
        // Someone who is already a member keeps their present role, and the invitation is used up
        // all the same. The permissions column gets an empty list; the member list derives
        // permissions from the role.
        auto m = c.exec(
            "INSERT INTO memberships (user_id, business_id, role, permissions, joined_at) VALUES "
            "($1, $2, $3, '[]', $4) ON CONFLICT (user_id, business_id) DO NOTHING",
            {user_id, match->business_id, match->role, now});
        if (!m) return std::unexpected(m.error());
        // Deleting the row makes the code good for one use only.
        auto d = c.exec("DELETE FROM invitations WHERE id = $1", {match->id});
        if (!d) return std::unexpected(d.error());
        // Success clears the address's failure count, so earlier wrong passwords do not weigh on
        // the next sign-in.
        auto f = c.exec("DELETE FROM login_failures WHERE email_key = $1", {email_key});
        if (!f) return std::unexpected(f.error());
        // Runs on the same connection after the membership insert, so the sign-in can see the new
        // membership, and if it fails the joining is undone with it.
        auto signed_in = sign_in_reply(c, user_id, match->business_id);
        if (!signed_in) return std::unexpected(signed_in.error());
        reply = std::move(*signed_in);
        auto staged = stage_staff_notice(c, match->business_id);
        if (!staged) return std::unexpected(staged.error());
        notice = std::move(*staged);
        // Set last, once every write has succeeded.
        result = outcome::joined;
        return {};
      },
      true);
  if (!done) return trouble("accepting an invitation", done.error());
  // Reached when the transaction itself went well but the invitation no longer held; no user or
  // membership was written.
  if (result == outcome::gone) return wrong_code();
  if (result == outcome::taken) {
    util::log_line("invitation refused: the address was registered meanwhile");
    return error_reply(409, "This e-mail address is already registered: accept with its password",
                       "EMAIL_TAKEN");
  }
  // As with the member changes, the notice goes out only after the commit, so nobody hears of a
  // member who did not join.
  staff_notice_committed(match->business_id, notice);
  util::log_line("invitation accepted: user " + user_id + " joined business " + match->business_id +
                 " as " + match->role);
  return {200, std::move(reply)};
}

}  // namespace velmor::cloud::accounts
