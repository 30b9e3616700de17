/*
 * Checks request bodies and gathers every broken rule as a message, so that a client can show them
 * all at once; an empty list means the body passes. The public functions are built from small
 * helpers that treat a missing or non-text field as empty. They only read the body and never trim
 * or change it, so the routes must apply the same trimming when they use the values.
 */
#include <boost/json/value.hpp>

#include "cloud/accounts/accounts.h"
#include "cloud/accounts/staff_roles.h"
#include "cloud/util/text.h"

namespace velmor::cloud::accounts {

namespace {

// Returns a view into the body without copying, so the body must outlive it. Including
// body_fields.h here would make calls ambiguous, as its text_of takes the same parameters.
std::string_view text_of(const boost::json::object& body, std::string_view key) {
  const auto* v = body.if_contains(key);
  if (!v || !v->is_string()) return {};
  return v->get_string();
}

bool is_three_letters(std::string_view s) {
  if (s.size() != 3) return false;
  for (const char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

std::string at_most(std::string_view field, std::size_t limit,
                    std::string_view unit = "characters") {
  return std::string(field) + " must be at most " + std::to_string(limit) + " " +
         std::string(unit) + " long";
}

}  // namespace

std::vector<std::string> registration_problems(const boost::json::object& body) {
  std::vector<std::string> problems;
  // Counts characters after trimming: " Al " has 2 and passes, and an accented letter counts once
  // although it takes two bytes.
  const auto name = util::utf8_length(util::trim(text_of(body, "name")));
  if (name < 2) problems.emplace_back("name must be at least 2 characters long");
  if (name > bounds::name) problems.push_back(at_most("name", bounds::name));
  const auto email = util::trim(text_of(body, "email"));
  // A missing address has no '@' and gets this message too. The length is checked only for texts
  // with one, so the field yields at most one problem.
  if (email.find('@') == std::string_view::npos) {
    problems.emplace_back("email must be a valid e-mail address");
  } else if (email.size() > bounds::email) {
    problems.push_back(at_most("email", bounds::email, "bytes"));
  }
  // Not trimmed, unlike the name: spaces belong to the password, and registration hashes the text
  // as it came.
  const auto password = util::utf8_length(text_of(body, "password"));
  if (password < 8) problems.emplace_back("password must be at least 8 characters long");
  if (password > bounds::password) problems.push_back(at_most("password", bounds::password));
  const auto business = util::utf8_length(util::trim(text_of(body, "businessName")));
  if (business < 2) problems.emplace_back("businessName must be at least 2 characters long");
  if (business > bounds::business_name)
    problems.push_back(at_most("businessName", bounds::business_name));
  if (!is_three_letters(text_of(body, "currency"))) {
    problems.emplace_back("currency must be a code of three letters");
  }
  // Null counts as not given, so registration falls back to its default type. The type is tested
  // first because text_of would turn a number into empty text and let it through.
  if (const auto* type = body.if_contains("businessType");
      type && !type->is_string() && !type->is_null()) {
    problems.emplace_back("businessType must be a text");
  } else if (util::utf8_length(text_of(body, "businessType")) > bounds::business_type) {
    problems.push_back(at_most("businessType", bounds::business_type));
  }
  return problems;
}

// Serves several routes, whose bodies carry different fields: an absent one has length 0 and
// passes, and each route deals with missing values itself.
std::vector<std::string> length_problems(const boost::json::object& body) {
  std::vector<std::string> problems;
  if (util::trim(text_of(body, "email")).size() > bounds::email) {
    problems.push_back(at_most("email", bounds::email, "bytes"));
  }
  if (util::utf8_length(text_of(body, "password")) > bounds::password) {
    problems.push_back(at_most("password", bounds::password));
  }
  if (util::trim(text_of(body, "code")).size() > bounds::code)
    problems.push_back(at_most("code", bounds::code));
  if (text_of(body, "refreshToken").size() > bounds::token) {
    problems.push_back(at_most("refreshToken", bounds::token));
  }
  return problems;
}

namespace {

bool is_text_or_absent(const boost::json::object& body, std::string_view key) {
  const auto* v = body.if_contains(key);
  return !v || v->is_string() || v->is_null();
}

void check_email(const boost::json::object& body, std::vector<std::string>& problems) {
  const auto email = util::trim(text_of(body, "email"));
  if (email.find('@') == std::string_view::npos) {
    problems.emplace_back("email must be a valid e-mail address");
  } else if (email.size() > bounds::email) {
    problems.push_back(at_most("email", bounds::email, "bytes"));
  }
}

void check_role(const boost::json::object& body, std::vector<std::string>& problems) {
  if (!role_named(text_of(body, "role"))) {
    problems.push_back("role must be one of " + std::string(role_names()));
  }
}

// An optional name: a text of 2 to 100 characters when given (`required`: always).
void check_name(const boost::json::object& body, bool required,
                std::vector<std::string>& problems) {
  if (!is_text_or_absent(body, "name")) {
    problems.emplace_back("name must be a text");
    return;
  }
  // Null or blank text counts as 0 and fails only when the name is required; a single letter fails
  // in both cases.
  const auto name = util::utf8_length(util::trim(text_of(body, "name")));
  if ((required || name > 0) && name < 2)
    problems.emplace_back("name must be at least 2 characters long");
  if (name > bounds::name) problems.push_back(at_most("name", bounds::name));
}

}  // namespace

std::vector<std::string> invitation_problems(const boost::json::object& body) {
  std::vector<std::string> problems;
  check_email(body, problems);
  check_role(body, problems);
  check_name(body, false, problems);
  return problems;
}

std::vector<std::string> acceptance_problems(const boost::json::object& body, bool new_user) {
  std::vector<std::string> problems;
  check_email(body, problems);
  const auto code = util::trim(text_of(body, "code"));
  if (code.empty()) problems.emplace_back("code must be the code from the invitation");
  if (code.size() > bounds::code) problems.push_back(at_most("code", bounds::code));
  const auto password = util::utf8_length(text_of(body, "password"));
  // Someone who already has an account gives their existing password, so it only has to be
  // present; the minimum of 8 applies to a password being created.
  if (password < (new_user ? 8U : 1U)) {
    problems.emplace_back(new_user ? "password must be at least 8 characters long"
                                   : "password must be given");
  }
  if (password > bounds::password) problems.push_back(at_most("password", bounds::password));
  check_name(body, new_user, problems);
  return problems;
}

std::vector<std::string> member_problems(const boost::json::object& body, bool with_role) {
  std::vector<std::string> problems;
  // Taken as it is, without trimming: an id of spaces is not empty and passes this check.
  const auto id = text_of(body, "userId");
  if (id.empty()) problems.emplace_back("userId must be the id of a member");
  if (id.size() > bounds::token) problems.push_back(at_most("userId", bounds::token));
  if (with_role) check_role(body, problems);
  return problems;
}

}  // namespace velmor::cloud::accounts
