/*
 * Creates accounts, confirms e-mail addresses, signs users in and renews their tokens. Each route
 * checks the body first, then works in db_.transact, where the lambda returns database errors and
 * leaves refusals in captured locals, so that the reply is chosen after the transaction. A sign-in
 * goes through sign_in_reply, which starts a new token family with issue_tokens; a refresh calls
 * issue_tokens directly and stays in its family. Tokens and codes are stored as SHA-256 digests,
 * so the plain text exists only in the reply or the mail. Rows are found by the trimmed,
 * lower-case address, email_key.
 */
#include "cloud/accounts/accounts.h"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "cloud/accounts/body_fields.h"
#include "cloud/accounts/password.h"
#include "cloud/accounts/staff_roles.h"
#include "cloud/util/crypto.h"
#include "cloud/util/log.h"
#include "cloud/util/text.h"

namespace velmor::cloud::accounts {

namespace json = boost::json;
using store::connection;

namespace {

// Changes ASCII letters only, which is enough for its one use: registration_problems has already
// limited the currency to three such letters, so "eur" is stored as "EUR".
std::string upper(std::string s) {
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// A member's permissions come from their role through the one table; a role this version does
// not know grants nothing.
json::array permissions_of_role(std::string_view role_name) {
  json::array out;
  if (auto r = role_named(role_name)) {
    for (auto p : permissions_of(*r)) out.emplace_back(p);
  }
  return out;
}

// Lives as long as the program, because hasher_ is a reference and a service built without its own
// hasher keeps pointing here.
const password_hasher default_hasher{};

}  // namespace

// The order of the members in the class matters: hasher_ is declared before dummy_hash_, so it is
// already bound when the dummy is hashed. The dummy comes from the same hasher as real passwords,
// which makes checking against it cost the same. Building a service therefore costs one full
// password hash.
service::service(store::database& db, mail::mailer& mailer, settings s,
                 const password_hasher* hasher)
    : db_(db),
      mailer_(mailer),
      settings_(s),
      hasher_(hasher ? *hasher : default_hasher),
      dummy_hash_(hasher_.hash(util::random_token())) {}

// Must run inside the caller's transaction, on its connection. The caller picks the family: a
// fresh one for a sign-in, the existing one for a refresh, so that revoking by family_id reaches
// every pair descended from one sign-in. The plain tokens leave only through the returned struct
// and cannot be read back from the tables.
std::expected<service::issued, std::string> service::issue_tokens(connection& c,
                                                                  const std::string& family,
                                                                  const std::string& user_id,
                                                                  const std::string& business_id,
                                                                  std::int64_t now) {
  issued out{util::random_token(), util::random_token()};
  auto a = c.exec(
      "INSERT INTO access_tokens (token_hash, family_id, user_id, business_id, expires_at) "
      "VALUES ($1, $2, $3, $4, $5)",
      {util::sha256_hex(out.access), family, user_id, business_id, now + settings_.access_ttl_ms});
  if (!a) return std::unexpected(a.error());
  auto r = c.exec(
      "INSERT INTO refresh_tokens (token_hash, family_id, user_id, business_id, last_used_at) "
      "VALUES ($1, $2, $3, $4, $5)",
      {util::sha256_hex(out.refresh), family, user_id, business_id, now});
  if (!r) return std::unexpected(r.error());
  // Expired access tokens are of no use to anyone; clearing them here keeps the table small.
  auto swept =
      c.exec("DELETE FROM access_tokens WHERE expires_at < $1", {now - 24LL * 3600 * 1000});
  // The sweep covers all users and leaves a margin of a day: with the default 15 minutes, a token
  // issued at 00:00 can be deleted from 00:15 the next day. A failed sweep fails the whole issue,
  // even though both inserts went through.
  if (!swept) return std::unexpected(swept.error());
  return out;
}

// Runs in the caller's transaction, so that the membership lock is still held while the tokens are
// inserted. A missing membership comes back as the no_membership text, which login tells apart
// from a database error.
std::expected<json::object, std::string> service::sign_in_reply(connection& c,
                                                                const std::string& user_id,
                                                                const std::string& business_id) {
  // The membership row is locked (PostgreSQL) so that a removal running at the same time either
  // comes first and finds these tokens, or comes after and is found missing here.
  const std::string lock = db_.kind() == store::dialect::postgres ? " FOR UPDATE OF m" : "";
  // Both queries select the same columns in the same order, since the code below reads them by
  // position: 0 and 1 are the user, 2 to 5 the business, 6 the role. Without a business id the
  // sort needs its tie-breakers: memberships with equal joined_at fall back to the older business
  // and then to the id, so the same one is picked each time.
  auto q = business_id.empty()
               ? c.exec(
                     "SELECT u.name, u.email, b.id, b.name, b.currency, b.type, m.role "
                     "FROM users u JOIN memberships m ON m.user_id = u.id JOIN businesses b "
                     "ON b.id = m.business_id "
                     "WHERE u.id = $1 ORDER BY m.joined_at, b.created_at, b.id LIMIT 1" +
                         lock,
                     {user_id})
               : c.exec(
                     "SELECT u.name, u.email, b.id, b.name, b.currency, b.type, m.role "
                     "FROM users u JOIN memberships m ON m.user_id = u.id JOIN businesses b "
                     "ON b.id = m.business_id "
                     "WHERE u.id = $1 AND m.business_id = $2" +
                         lock,
                     {user_id, business_id});
  if (!q) return std::unexpected(q.error());
  if (q->empty()) return std::unexpected(std::string(no_membership));
  const auto now = util::now_ms();
  // The business id is taken from the row because the argument may be empty. A new UUID per
  // sign-in keeps devices apart: revoking the family of one leaves the user's other sign-ins
  // working.
  auto tokens = issue_tokens(c, util::uuid_v4(), user_id, q->text(0, 2), now);
  if (!tokens) return std::unexpected(tokens.error());
  json::object reply;
  reply["accessToken"] = tokens->access;
  reply["refreshToken"] = tokens->refresh;
  reply["user"] = json::object{{"id", user_id}, {"name", q->text(0, 0)}, {"email", q->text(0, 1)}};
  reply["business"] = json::object{{"id", q->text(0, 2)},
                                   {"name", q->text(0, 3)},
                                   {"currency", q->text(0, 4)},
                                   {"type", q->text(0, 5)}};
  reply["role"] = q->text(0, 6);
  reply["permissions"] = permissions_of_role(q->text(0, 6));
  return reply;
}

// Keeps one code per address. The upsert overwrites the old hash, so an earlier mail stops
// working, and sets the tries back to 0. Failures are logged and not returned, so the callers
// answer the same either way.
void service::send_new_code(const std::string& email, const std::string& email_key) {
  const std::string code = util::six_digit_code();
  auto stored = db_.transact(
      [&](connection& c) -> std::expected<void, std::string> {
        auto r = c.exec(
            "INSERT INTO verification_codes (email_key, code_hash, expires_at, tries) VALUES ($1, "
            "$2, $3, 0) "
            "ON CONFLICT (email_key) DO UPDATE SET code_hash = excluded.code_hash, "
            "expires_at = excluded.expires_at, tries = 0",
            {email_key, util::sha256_hex(code), util::now_ms() + settings_.code_ttl_ms});
        if (!r) return std::unexpected(r.error());
        return {};
      },
      true);
  if (!stored) {
    util::log_line("storing a verification code failed: " + stored.error());
    return;
  }
  // Mailed only after the transaction has succeeded, so that nobody receives a code the database
  // does not hold. The mail goes to the address as typed, while the row is keyed by its lower-case
  // form.
  mailer_.send_code(email, code);
}

// Creates the user, the business and the owner's membership in one transaction. The password is
// hashed before it starts, so the slow argon2id work does not hold the transaction open. With
// verification required the reply carries no tokens; otherwise the new owner is signed in straight
// away.
api_reply service::register_account(const json::object& body) {
  if (auto problems = registration_problems(body); !problems.empty()) return invalid(problems);
  const std::string email(util::trim(text_of(body, "email")));
  const std::string email_key = util::ascii_lower(email);
  const std::string hash = hasher_.hash(text_of(body, "password"));
  // An empty hash means that hashing failed; going on would create an account no password can
  // open.
  if (hash.empty()) return trouble("password hashing", "out of memory");
  // A missing, null or empty type ends up here as empty text; other non-text values were refused
  // by registration_problems.
  std::string type = text_of(body, "businessType");
  if (type.empty()) type = "billiard";
  const std::string user_id = util::uuid_v4();
  const std::string business_id = util::uuid_v4();
  const bool verified = !settings_.require_verification;
  bool taken = false;
  json::object reply;
  auto done = db_.transact(
      [&](connection& c) -> std::expected<void, std::string> {
        const auto now = util::now_ms();
        // ON CONFLICT makes a concurrent registration of the same address lose cleanly.
        auto u = c.exec(
            "INSERT INTO users (id, name, email, email_key, password_hash, verified, created_at) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (email_key) DO NOTHING",
            {user_id, std::string(util::trim(text_of(body, "name"))), email, email_key, hash,
             std::int64_t{verified ? 1 : 0}, now});
        if (!u) return std::unexpected(u.error());
        // DO NOTHING reports no changed row when the key exists. Leaving here, before the other
        // two inserts, avoids a business without its owner, and the flag turns the outcome into a
        // 409 instead of a 500.
        if (u->changed == 0) {
          taken = true;
          return {};
        }
        auto b = c.exec(
            "INSERT INTO businesses (id, name, currency, type, version, created_at) VALUES ($1, "
            "$2, $3, $4, 0, $5)",
            {business_id, std::string(util::trim(text_of(body, "businessName"))),
             upper(text_of(body, "currency")), type, now});
        if (!b) return std::unexpected(b.error());
        auto m = c.exec(
            "INSERT INTO memberships (user_id, business_id, role, permissions) VALUES ($1, $2, "
            "'owner', '[]')",
            {user_id, business_id});
        if (!m) return std::unexpected(m.error());
        // Uses the same connection, so that sign_in_reply sees the membership inserted just above,
        // which is not committed yet.
        if (verified) {
          auto signed_in = sign_in_reply(c, user_id);
          if (!signed_in) return std::unexpected(signed_in.error());
          reply = std::move(*signed_in);
        }
        return {};
      },
      true);
  if (!done) return trouble("registration", done.error());
  if (taken) return error_reply(409, "This e-mail address is already registered", "EMAIL_TAKEN");
  util::log_line("account registered: user " + user_id + ", business " + business_id);
  // The account exists by now, so trouble with the code does not undo it or change the 201. If
  // storing the code failed, the next login with the right password finds no live code and sends
  // another.
  if (!verified) {
    send_new_code(email, email_key);
    return {201, json::object{{"verificationRequired", true}}};
  }
  return {201, std::move(reply)};
}

// Every refusal inside the lambda returns success with result left at invalid. An unknown address,
// an expired code, too many tries and a wrong code thus share one 400, and the reply does not tell
// which it was.
api_reply service::verify_email(const json::object& body) {
  if (auto problems = length_problems(body); !problems.empty()) return invalid(problems);
  const std::string email_key = util::ascii_lower(util::trim(text_of(body, "email")));
  const std::string code(util::trim(text_of(body, "code")));
  enum class outcome { ok, invalid } result = outcome::invalid;
  auto done = db_.transact(
      [&](connection& c) -> std::expected<void, std::string> {
        // The row is read with the store's for_update() suffix, so that concurrent guesses for one
        // address are counted one after the other and cannot all pass on the same tries value.
        auto q = c.exec(std::string("SELECT code_hash, expires_at, tries FROM verification_codes "
                                    "WHERE email_key = $1") +
                            std::string(db_.for_update()),
                        {email_key});
        if (!q) return std::unexpected(q.error());
        if (q->empty() || code.empty()) return {};
        const auto now = util::now_ms();
        // Checked before the code is compared, so a used-up code fails even when it is right. With
        // the default of 5, tries 0 to 4 still allow a comparison; the fifth wrong code stores 5
        // and the sixth attempt stops here.
        if (q->integer(0, 1) < now || q->integer(0, 2) >= settings_.code_tries) return {};
        // The table holds only the digest, so the presented code is hashed the same way. The
        // constant-time comparison keeps the reply time from showing how much of it matched.
        if (!util::equal_constant_time(q->text(0, 0), util::sha256_hex(code))) {
          auto t = c.exec("UPDATE verification_codes SET tries = tries + 1 WHERE email_key = $1",
                          {email_key});
          if (!t) return std::unexpected(t.error());
          return {};
        }
        auto v = c.exec("UPDATE users SET verified = 1 WHERE email_key = $1", {email_key});
        if (!v) return std::unexpected(v.error());
        // A code works once: after this, sending it again finds no row and gets the 400.
        auto d = c.exec("DELETE FROM verification_codes WHERE email_key = $1", {email_key});
        if (!d) return std::unexpected(d.error());
        result = outcome::ok;
        return {};
      },
      true);
  if (!done) return trouble("e-mail confirmation", done.error());
  if (result != outcome::ok) {
    util::log_line("e-mail confirmation refused");
    return error_reply(400, "The code is wrong or has expired", "INVALID_CODE");
  }
  util::log_line("e-mail confirmed");
  return {200, json::object{{"verified", true}}};
}

// Reads the failure count and the user in one transaction, checks the password with no transaction
// open, and then writes in another. The order of the checks decides what a caller can learn: the
// confirmation state and the membership are looked at only after the password has matched.
api_reply service::login(const json::object& body) {
  if (auto problems = length_problems(body); !problems.empty()) return invalid(problems);
  const std::string email(util::trim(text_of(body, "email")));
  const std::string email_key = util::ascii_lower(email);
  const std::string password = text_of(body, "password");
  std::int64_t failures = 0;
  std::string user_id, hash;
  bool verified = false;
  auto read = db_.transact(
      [&](connection& c) -> std::expected<void, std::string> {
        auto f = c.exec("SELECT COUNT(*) FROM login_failures WHERE email_key = $1 AND at > $2",
                        {email_key, util::now_ms() - settings_.failure_window_ms});
        if (!f) return std::unexpected(f.error());
        failures = f->integer(0, 0);
        auto u = c.exec("SELECT id, password_hash, verified FROM users WHERE email_key = $1",
                        {email_key});
        if (!u) return std::unexpected(u.error());
        if (!u->empty()) {
          user_id = u->text(0, 0);
          hash = u->text(0, 1);
          verified = u->integer(0, 2) != 0;
        }
        return {};
      },
      false);
  if (!read) return trouble("sign-in", read.error());
  // With the default limit of 10, ten failures within 15 minutes make the eleventh attempt stop
  // here, even with the right password. A refused attempt adds no row, so the block ends as the
  // counted failures grow older than the window. Unknown addresses are counted too, so a 429 does
  // not reveal an account.
  if (failures >= settings_.failure_limit) {
    util::log_line("sign-in refused: too many failures for one address");
    return error_reply(429, "Too many failed sign-in attempts. Try again later.",
                       "TOO_MANY_ATTEMPTS");
  }
  // An unknown address costs one hash as well: the reply time must not tell which addresses
  // have an account.
  const bool known = !user_id.empty();
  const bool matches = hasher_.verify(known ? hash : dummy_hash_, password);
  // The verify call above runs before the other two conditions are looked at, so neither an
  // unknown address nor an empty password skips the hash. Requiring known means that a match with
  // the dummy hash can never sign anyone in.
  const bool good = known && !password.empty() && matches;
  if (!good) {
    auto noted = db_.transact(
        [&](connection& c) -> std::expected<void, std::string> {
          const auto now = util::now_ms();
          // Removes exactly the rows the count no longer includes (at <= here, at > there), so an
          // address under steady failures does not pile up old rows.
          auto d = c.exec("DELETE FROM login_failures WHERE email_key = $1 AND at <= $2",
                          {email_key, now - settings_.failure_window_ms});
          if (!d) return std::unexpected(d.error());
          auto i = c.exec("INSERT INTO login_failures (email_key, at) VALUES ($1, $2)",
                          {email_key, now});
          if (!i) return std::unexpected(i.error());
          return {};
        },
        true);
    if (!noted) return trouble("sign-in", noted.error());
    util::log_line("sign-in refused: wrong credentials");
    return error_reply(401, "Invalid e-mail or password", "INVALID_CREDENTIALS");
  }
  if (!verified) {
    // A code that has run out (time or tries) is replaced, so that the user is never stuck.
    bool live = false;
    (void)db_.transact(
        [&](connection& c) -> std::expected<void, std::string> {
          auto q = c.exec("SELECT expires_at, tries FROM verification_codes WHERE email_key = $1",
                          {email_key});
          if (!q) return std::unexpected(q.error());
          live = !q->empty() && q->integer(0, 0) > util::now_ms() &&
                 q->integer(0, 1) < settings_.code_tries;
          return {};
        },
        false);
    // While a code is still live no new one is made, because that would void the mail the user may
    // be about to open.
    if (!live) send_new_code(email, email_key);
    util::log_line("sign-in refused: e-mail not confirmed");
    return error_reply(403, "Confirm your e-mail address first", "EMAIL_NOT_VERIFIED");
  }
  // A member of several businesses names the one to sign in to; without it, the oldest.
  const std::string business_id = text_of(body, "businessId");
  json::object reply;
  bool member = true;
  auto done = db_.transact(
      [&](connection& c) -> std::expected<void, std::string> {
        // The right password clears the count, so nine failures followed by a success leave the
        // full limit again.
        auto d = c.exec("DELETE FROM login_failures WHERE email_key = $1", {email_key});
        if (!d) return std::unexpected(d.error());
        auto signed_in = sign_in_reply(c, user_id, business_id);
        // Reported as success with a flag, so that a business the user does not belong to gives a
        // 403; as an error it would become a 500.
        if (!signed_in && signed_in.error() == no_membership) {
          member = false;
          return {};
        }
        if (!signed_in) return std::unexpected(signed_in.error());
        reply = std::move(*signed_in);
        return {};
      },
      true);
  if (!done) return trouble("sign-in", done.error());
  if (!member) {
    util::log_line("sign-in refused: not a member of the business");
    return error_reply(403, "This account does not belong to the business", "NOT_A_MEMBER");
  }
  util::log_line("signed in: user " + user_id);
  return {200, std::move(reply)};
}

// Trades a refresh token for a new pair in the same family. The first use stamps replaced_at;
// later uses are tolerated during the grace and revoke the whole family after it. The other
// refusals leave result at refused and revoke nothing.
api_reply service::refresh(const json::object& body) {
  if (auto problems = length_problems(body); !problems.empty()) return invalid(problems);
  const std::string presented = text_of(body, "refreshToken");
  enum class outcome { refused, reused, renewed } result = outcome::refused;
  std::string revoked_family;
  json::object reply;
  auto done = db_.transact(
      [&](connection& c) -> std::expected<void, std::string> {
        if (presented.empty()) return {};
        const std::string digest = util::sha256_hex(presented);
        auto q =
            c.exec(std::string(
                       "SELECT family_id, user_id, business_id, last_used_at, replaced_at, revoked "
                       "FROM refresh_tokens WHERE token_hash = $1") +
                       std::string(db_.for_update()),
                   {digest});
        if (!q) return std::unexpected(q.error());
        if (q->empty() || q->integer(0, 5) != 0) return {};
        const auto now = util::now_ms();
        // The lifetime runs from last_used_at, which issue_tokens sets when the token is created.
        // Each renewal hands out a token with a new start, so with the default a device stays
        // signed in as long as it refreshes at least every 30 days.
        if (q->integer(0, 3) + settings_.refresh_ttl_ms < now) return {};
        const std::string family = q->text(0, 0);
        // A null replaced_at marks the first use. Later uses do not move the stamp, so the grace
        // is measured from the first: with the default 60 000 ms, a repeat after 45 000 ms gets
        // another pair, and one after 61 000 ms revokes the family.
        if (!q->is_null(0, 4)) {
          if (now - q->integer(0, 4) > settings_.refresh_grace_ms) {
            // A replaced token presented after the grace: someone else may hold the family.
            auto r = c.exec("UPDATE refresh_tokens SET revoked = 1 WHERE family_id = $1", {family});
            if (!r) return std::unexpected(r.error());
            auto a = c.exec("UPDATE access_tokens SET revoked = 1 WHERE family_id = $1", {family});
            if (!a) return std::unexpected(a.error());
            result = outcome::reused;
            revoked_family = family;
            return {};
          }
        } else {
          auto m = c.exec("UPDATE refresh_tokens SET replaced_at = $1 WHERE token_hash = $2",
                          {now, digest});
          if (!m) return std::unexpected(m.error());
        }
        // A member removed from the business renews nothing, even with a token that escaped
        // the removal; the lock orders this against a removal running at the same time.
        auto p = c.exec(std::string("SELECT role FROM memberships WHERE user_id = $1 AND "
                                    "business_id = $2") +
                            std::string(db_.for_update()),
                        {q->text(0, 1), q->text(0, 2)});
        if (!p) return std::unexpected(p.error());
        if (p->empty()) return {};
        // The user and the business come from the stored row and not from the body, so a refresh
        // cannot move a token to another business.
        auto tokens = issue_tokens(c, family, q->text(0, 1), q->text(0, 2), now);
        if (!tokens) return std::unexpected(tokens.error());
        reply["accessToken"] = tokens->access;
        reply["refreshToken"] = tokens->refresh;
        // Worked out from the role as it is now, so a changed role reaches the client with its
        // next refresh.
        reply["permissions"] = permissions_of_role(p->text(0, 0));
        result = outcome::renewed;
        return {};
      },
      true);
  if (!done) return trouble("token refresh", done.error());
  // Called after the transaction, once the revocation is in place, and only if a hook has been
  // set.
  if (result == outcome::reused && revoked_) revoked_(revoked_family);
  if (result == outcome::renewed) {
    util::log_line("tokens renewed");
    return {200, std::move(reply)};
  }
  // Reuse and plain refusal differ in the log only; the client gets the same 401 for both.
  util::log_line(result == outcome::reused ? "refresh token reused after its grace: family revoked"
                                           : "token refresh refused");
  return error_reply(401, "Invalid refresh token", "INVALID_REFRESH_TOKEN");
}

std::optional<principal> service::authenticate(std::string_view access_token) {
  auto grant = grant_of(access_token);
  if (!grant) return std::nullopt;
  return std::move(grant->who);
}

// The size check comes first, so an oversized header costs neither a hash nor a query. Expiry,
// revocation and membership are checked in the query on each call, so a removed member's token
// stops working at once. A failed query is logged and gives no grant, which the caller cannot tell
// from an invalid token.
std::optional<access_grant> service::grant_of(std::string_view access_token) {
  if (access_token.empty() || access_token.size() > bounds::token) return std::nullopt;
  std::optional<access_grant> grant;
  const std::string digest = util::sha256_hex(access_token);
  auto done = db_.transact(
      [&](connection& c) -> std::expected<void, std::string> {
        // Only while the holder still belongs to the business.
        auto q = c.exec(
            "SELECT t.user_id, t.business_id, t.family_id, t.expires_at FROM access_tokens t "
            "JOIN memberships m ON m.user_id = t.user_id AND m.business_id = t.business_id "
            "WHERE t.token_hash = $1 AND t.expires_at > $2 AND t.revoked = 0",
            {digest, util::now_ms()});
        if (!q) return std::unexpected(q.error());
        if (!q->empty())
          grant = access_grant{{q->text(0, 0), q->text(0, 1)}, q->text(0, 2), q->integer(0, 3)};
        return {};
      },
      false);
  if (!done) util::log_line("token check failed: " + done.error());
  return grant;
}

}  // namespace velmor::cloud::accounts
