// Members' PINs for the hall terminals. A terminal switches the person at it by PIN without the
// cloud, so it keeps every member's salted digest; the cloud only stores and hands out what the
// terminals made. The PIN itself never leaves the terminal it was typed on. A member sets their
// own digest only; roles in the list come from the memberships, so a removed member drops out of
// it and their PIN stops working on each terminal at its next refresh.
#include <boost/json/array.hpp>

#include <cctype>

#include "cloud/accounts/accounts.h"
#include "cloud/accounts/body_fields.h"
#include "cloud/accounts/staff_checks.h"
#include "cloud/accounts/staff_roles.h"
#include "cloud/util/log.h"

namespace velmor::cloud::accounts {

namespace json = boost::json;
using store::connection;

namespace {

constexpr std::string_view scheme = "pbkdf2-sha256";
// The work a terminal may ask of its peers' pads: enough to be slow to guess, not so much that a
// hostile digest hangs them.
constexpr std::int64_t min_iterations = 100'000;
constexpr std::int64_t max_iterations = 10'000'000;
constexpr std::size_t max_digest_text = 200;

bool is_base64(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return false;
  std::size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  for (std::size_t i = 0; i + pad < s.size(); ++i) {
    const auto ch = static_cast<unsigned char>(s[i]);
    if (std::isalnum(ch) == 0 && ch != '+' && ch != '/') return false;
  }
  return true;
}

// Bytes a valid base64 text decodes to.
std::size_t decoded_size(std::string_view s) {
  std::size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  return s.size() / 4 * 3 - pad;
}

// "pbkdf2-sha256$ITERATIONS$SALT$DIGEST": a salt of 8 to 64 bytes and a 32-byte digest.
bool is_pin_digest(std::string_view text) {
  if (text.size() > max_digest_text) return false;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find('$', start);
    parts.push_back(
        text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (parts.size() != 4 || parts[0] != scheme) return false;
  const auto iterations = parts[1];
  if (iterations.empty() || iterations.size() > 8 || iterations[0] == '0') return false;
  std::int64_t n = 0;
  for (char ch : iterations) {
    if (ch < '0' || ch > '9') return false;
    n = n * 10 + (ch - '0');
  }
  if (n < min_iterations || n > max_iterations) return false;
  if (!is_base64(parts[2]) || decoded_size(parts[2]) < 8 || decoded_size(parts[2]) > 64)
    return false;
  return is_base64(parts[3]) && decoded_size(parts[3]) == 32;
}

}  // namespace

std::expected<std::optional<json::object>, std::string> service::stage_staff_notice(
    connection& c, const std::string& business_id) {
  if (staff_fanout_ == nullptr) return std::optional<json::object>{};
  auto v = c.exec("SELECT version FROM businesses WHERE id = $1", {business_id});
  if (!v) return std::unexpected(v.error());
  json::object notice{{"senderDeviceId", ""},
                      {"currentVersion", v->empty() ? std::string("0") : v->text(0, 0)},
                      {"staff", true}};
  if (auto staged = staff_fanout_->stage(c, business_id, notice); !staged) {
    return std::unexpected("staging the staff notice: " + staged.error());
  }
  return notice;
}

void service::staff_notice_committed(const std::string& business_id,
                                     const std::optional<json::object>& notice) {
  if (staff_fanout_ != nullptr && notice) staff_fanout_->committed(business_id, *notice);
}

api_reply service::list_staff(const principal& who) {
  std::optional<api_reply> refusal;
  json::array members;
  auto done = db_.transact(
      [&](connection& c) -> std::expected<void, std::string> {
        auto actor = role_in(c, who.user_id, who.business_id, "");
        if (!actor) return std::unexpected(actor.error());
        if (!*actor) {
          refusal = forbidden("Only a member of the business may see its staff");
          return {};
        }
        auto q = c.exec(
            "SELECT u.id, u.name, m.role, m.pin_digest FROM memberships m JOIN users u ON u.id = "
            "m.user_id WHERE m.business_id = $1 ORDER BY u.name, u.id",
            {who.business_id});
        if (!q) return std::unexpected(q.error());
        for (std::size_t i = 0; i < q->rows.size(); ++i) {
          const auto r = role_named(q->text(i, 2)).value_or(role::operator_);
          const auto digest = q->text(i, 3);
          members.emplace_back(json::object{
              {"id", q->text(i, 0)},
              {"name", q->text(i, 1)},
              {"role", name_of(r)},
              {"pinDigest", digest.empty() ? json::value(nullptr) : json::value(digest)}});
        }
        return {};
      },
      false);
  if (!done) return trouble("listing the staff", done.error());
  if (refusal) return std::move(*refusal);
  return {200, json::object{{"members", std::move(members)}}};
}

api_reply service::set_pin(const principal& who, const json::object& body) {
  const auto* field = body.if_contains("pinDigest");
  std::string digest;
  if (field == nullptr || (!field->is_null() && !field->is_string())) {
    return invalid({"pinDigest must be a PIN digest made by the terminal, or null to clear it"});
  }
  if (field->is_string()) {
    digest = std::string(field->get_string());
    if (!is_pin_digest(digest)) {
      return invalid(
          {"pinDigest must be \"pbkdf2-sha256$ITERATIONS$SALT$DIGEST\" with 100000 to "
           "10000000 iterations, a salt of 8 to 64 bytes and a 32-byte digest"});
    }
  }
  std::optional<api_reply> refusal;
  std::optional<json::object> notice;
  auto done = db_.transact(
      [&](connection& c) -> std::expected<void, std::string> {
        auto u =
            c.exec("UPDATE memberships SET pin_digest = $3 WHERE user_id = $1 AND business_id = $2",
                   {who.user_id, who.business_id, digest});
        if (!u) return std::unexpected(u.error());
        if (u->changed == 0) {
          refusal = forbidden("Only a member of the business may set a PIN");
          return {};
        }
        auto staged = stage_staff_notice(c, who.business_id);
        if (!staged) return std::unexpected(staged.error());
        notice = std::move(*staged);
        return {};
      },
      true);
  if (!done) return trouble("setting a PIN", done.error());
  if (refusal) return std::move(*refusal);
  staff_notice_committed(who.business_id, notice);
  util::log_line(std::string(digest.empty() ? "PIN cleared" : "PIN set") + ": user " + who.user_id +
                 " of business " + who.business_id);
  return {200, json::object{{"pinSet", !digest.empty()}}};
}

}  // namespace velmor::cloud::accounts
