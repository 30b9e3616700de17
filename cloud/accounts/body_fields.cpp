/*
 * Reads text fields leniently and builds the two shared error replies; a wrong type looks the same
 * as a missing field, so rules that care must check the type themselves.
 */
#include "cloud/accounts/body_fields.h"

#include <boost/json/array.hpp>

#include "cloud/util/log.h"

namespace velmor::cloud::accounts {

namespace json = boost::json;

std::string text_of(const json::object& body, std::string_view key) {
  const auto* v = body.if_contains(key);
  if (!v || !v->is_string()) return {};
  return std::string(v->get_string());
}

api_reply invalid(const std::vector<std::string>& problems) {
  json::array list;
  for (const auto& p : problems) list.emplace_back(p);
  return error_reply(400, std::move(list), "VALIDATION_FAILED");
}

api_reply trouble(const std::string& what, const std::string& why) {
  // The cause goes to the log alone.
  util::log_line(what + " failed: " + why);
  return internal_error();
}

}  // namespace velmor::cloud::accounts
