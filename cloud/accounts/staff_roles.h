#pragma once
// The roles of a business's members and what each may do. This table is the one place that
// decides it: the sign-in and refresh replies list a member's permissions from it, and the staff
// routes check it. The hall keeps a copy of the same table for the actions it guards offline.
#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace velmor::cloud::accounts {

enum class role { owner, manager, operator_ };

struct permission_row {
  std::string_view name;
  bool owner, manager, operator_;
};

// Operators run the counter; managers also correct bills, refund, edit the hall and its prices
// and invite operators; owners may do everything, including backups and changing who is who.
inline constexpr std::array<permission_row, 21> permission_table = {{
    {"games.run", true, true, true},          // start, extend, transfer and end games with payment
    {"bookings.manage", true, true, true},    // book tables ahead, change and cancel bookings
    {"tabs.sell", true, true, true},          // bar sales on a tab
    {"shifts.run", true, true, true},         // open and close one's shift with a cash count
    {"bills.override", true, true, false},    // change the amount the bill suggests
    {"games.end_unpaid", true, true, false},  // end a game without taking payment
    {"payments.refund", true, true, false},   // cancel a paid game (a reversing expense)
    {"tables.edit", true, true, false},
    {"tables.delete", true, true, false},
    {"tariffs.edit", true, true, false},
    {"tariffs.delete", true, true, false},
    {"rates.edit", true, true, false},
    {"products.edit", true, true, false},
    {"reports.view", true, true, false},    // history and revenue
    {"shifts.reports", true, true, false},  // the kept close reports of every shift
    {"settings.edit", true, true, false},
    {"staff.view", true, true, false},    // the member and invitation lists
    {"staff.invite", true, true, false},  // invite and remove operators
    {"audit.view", true, false, false},
    {"backups.manage", true, false, false},
    {"staff.manage", true, false, false},  // invite any role, change roles, remove anyone
}};

std::optional<role> role_named(std::string_view name);
std::string_view name_of(role r);
bool may(role r, std::string_view permission);
// Every permission of the role, in the order of the table.
std::vector<std::string_view> permissions_of(role r);
// "owner, manager, operator"
std::string_view role_names();

}  // namespace velmor::cloud::accounts
