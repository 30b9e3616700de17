#pragma once
// The checks the staff routes share: the reply to a caller whose role may not do something,
// whom a role may manage, and a member's role read inside the caller's transaction.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/accounts/staff_roles.h"
#include "cloud/api_reply.h"
#include "cloud/store/database.h"

namespace velmor::cloud::accounts {

// 403 FORBIDDEN with `message`.
api_reply forbidden(std::string_view message);

// Owners manage everyone; whoever may invite (managers) manages operators only.
bool may_manage(role actor, role target);

// The role of a member of the business, when they are one; a role this version does not know
// reads as operator, the least. `lock` is appended to the query (" FOR UPDATE" or empty).
std::expected<std::optional<role>, std::string> role_in(store::connection& c,
                                                        const std::string& user_id,
                                                        const std::string& business_id,
                                                        std::string_view lock);

}  // namespace velmor::cloud::accounts
