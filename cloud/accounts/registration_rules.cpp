#include <boost/json/value.hpp>

#include "cloud/accounts/accounts.h"
#include "cloud/util/text.h"

namespace velmor::cloud::accounts {

namespace {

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

}  // namespace

std::vector<std::string> registration_problems(const boost::json::object& body) {
  std::vector<std::string> problems;
  if (util::utf8_length(util::trim(text_of(body, "name"))) < 2) {
    problems.emplace_back("name must be at least 2 characters long");
  }
  if (text_of(body, "email").find('@') == std::string_view::npos) {
    problems.emplace_back("email must be a valid e-mail address");
  }
  if (util::utf8_length(text_of(body, "password")) < 8) {
    problems.emplace_back("password must be at least 8 characters long");
  }
  if (util::utf8_length(util::trim(text_of(body, "businessName"))) < 2) {
    problems.emplace_back("businessName must be at least 2 characters long");
  }
  if (!is_three_letters(text_of(body, "currency"))) {
    problems.emplace_back("currency must be a code of three letters");
  }
  if (const auto* type = body.if_contains("businessType"); type && !type->is_string() && !type->is_null()) {
    problems.emplace_back("businessType must be a text");
  }
  return problems;
}

}  // namespace velmor::cloud::accounts
