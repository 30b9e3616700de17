/*
 * Translates roles to and from the words that stand for them, and settles permission questions by
 * scanning permission_table.
 */
#include "cloud/accounts/staff_roles.h"

namespace velmor::cloud::accounts {

// Matching is exact and case-sensitive, so "Owner" yields nullopt; list_staff turns that into the
// operator role.
std::optional<role> role_named(std::string_view name) {
  if (name == "owner") return role::owner;
  if (name == "manager") return role::manager;
  if (name == "operator") return role::operator_;
  return std::nullopt;
}

std::string_view name_of(role r) {
  switch (r) {
    case role::owner:
      return "owner";
    case role::manager:
      return "manager";
    case role::operator_:
      return "operator";
  }
  // Reached only when r holds none of the enumerators; the answer is then the least privileged
  // role.
  return "operator";
}

std::string_view role_names() { return "owner, manager, operator"; }

bool may(role r, std::string_view permission) {
  for (const auto& row : permission_table) {
    if (row.name != permission) continue;
    switch (r) {
      case role::owner:
        return row.owner;
      case role::manager:
        return row.manager;
      case role::operator_:
        return row.operator_;
    }
  }
  // A permission missing from the table is refused to everyone, owners included.
  return false;
}

std::vector<std::string_view> permissions_of(role r) {
  std::vector<std::string_view> out;
  for (const auto& row : permission_table) {
    if (may(r, row.name)) out.push_back(row.name);
  }
  return out;
}

}  // namespace velmor::cloud::accounts
