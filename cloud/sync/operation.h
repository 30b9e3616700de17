#pragma once
// The pure rules of one pushed operation: which are refused before the database is asked, and
// how a payload is normalised and merged into the stored row.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::cloud::sync {

// Parents before their children: a row names only rows of an entity listed before it.
inline constexpr std::array<std::string_view, 11> entities = {
    "billiard_tables", "billiard_tariffs", "billiard_sessions",   "billiard_reservations",
    "bar_products",    "bar_tabs",         "bar_tab_lines",       "bar_stock_movements",
    "shifts",          "audit_log",        "finance_transactions"};

// Longest accepted ids, in bytes: an operation over them is refused ("failed"), a push whose
// device id is over them answers 400.
inline constexpr std::size_t max_id_length = 128;
inline constexpr std::size_t max_client_ts_length = 64;

bool is_entity(std::string_view name);
// Sessions and reservations belong to a table that must exist.
bool needs_table(std::string_view entity);

// The row an upsert's child must find live in its business: the entity and the payload key that
// names it. A session or reservation names its table; a tab line its game or its walk-in tab
// (exactly one of the two); a stock movement its product.
struct parent_ref {
  std::string_view entity, key;
  std::string id;
};

struct parent_judgement {
  std::optional<parent_ref> parent;  // unset: the entity has no parent
  std::string orphan;                // set: the row names no parent it may have
};

// The parent that `row` (the stored row with the upsert merged in) names.
parent_judgement parent_of(std::string_view entity, const boost::json::object& row);

// Whether a deleted row of this entity may come back when a child arrives for it: only a parent
// that has no parent of its own, so that a restored row is never an orphan itself.
bool restorable_parent(std::string_view entity);

// The children that keep a row of `entity` from being deleted: (child entity, payload key).
struct child_ref {
  std::string_view entity, key;
};
std::vector<child_ref> children_of(std::string_view entity);

// The value rules on a whole row (the bar's, a shift's, an audit entry's); empty when they
// hold. Quantities and amounts are whole numbers of items and of minor units.
std::string check_row(std::string_view entity, const boost::json::object& row);

// Entries written once and never changed or deleted: the audit log.
bool append_only(std::string_view entity);

// Rows that are never deleted (a shift keeps its Z report, an audit entry stays); the reason.
std::string refused_delete(std::string_view entity);

// Whether an upsert may change `stored` (the row as kept) into `merged`: a closed shift is not
// opened again. Empty when it may, else the reason.
std::string check_change(std::string_view entity, const boost::json::object& stored,
                         const boost::json::object& merged);

struct checked_op {
  std::string entity, entity_id, op_id, operation;
  std::string client_ts;        // empty when absent
  boost::json::object payload;  // keys in snake_case
};

struct judged {
  std::optional<checked_op> op;  // set when the operation may be applied
  // For the result entry when refused: whatever text the client sent.
  std::string entity, entity_id, op_id;
  std::string error;
};

// Checks one element of `operations` for everything that needs no stored state.
judged check_operation(const boost::json::value& raw, std::string_view business_id);

// Keys in snake_case; a later key replaces an earlier one that normalises to the same name.
boost::json::object normalise_keys(const boost::json::object& payload);

// Present keys replace the stored values, absent keys keep them; id and business are the row's.
boost::json::object merge_payload(boost::json::object stored, const boost::json::object& incoming,
                                  std::string_view entity_id, std::string_view business_id);

}  // namespace velmor::cloud::sync
