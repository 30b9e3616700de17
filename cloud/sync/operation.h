#pragma once
// The pure rules of one pushed operation: which are refused before the database is asked, and
// how a payload is normalised and merged into the stored row.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::cloud::sync {

inline constexpr std::array<std::string_view, 5> entities = {
    "billiard_tables", "billiard_tariffs", "billiard_sessions", "billiard_reservations",
    "finance_transactions"};

// Longest accepted ids, in bytes: an operation over them is refused ("failed"), a push whose
// device id is over them answers 400.
inline constexpr std::size_t max_id_length = 128;
inline constexpr std::size_t max_client_ts_length = 64;

bool is_entity(std::string_view name);
// Sessions and reservations belong to a table that must exist.
bool needs_table(std::string_view entity);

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
