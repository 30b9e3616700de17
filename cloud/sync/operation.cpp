/*
 * Judges a pushed operation by its content alone, keeping no state and asking no database. An
 * operation first passes check_operation, which yields either an error or a checked_op with
 * normalised keys. The batch then lays an upsert's payload over the stored row with merge_payload,
 * and check_change, check_row and parent_of judge the merged result, so an upsert carrying few
 * columns is still held to the rules of a whole row. For a delete, refused_delete and children_of
 * tell what stands in its way. The rule checks return their refusal as text, and an empty text
 * means accepted.
 */
#include "cloud/sync/operation.h"

#include <algorithm>
#include <cstdint>

#include "cloud/util/text.h"

namespace velmor::cloud::sync {

namespace json = boost::json;

bool is_entity(std::string_view name) {
  return std::find(entities.begin(), entities.end(), name) != entities.end();
}

bool needs_table(std::string_view entity) {
  return entity == "billiard_sessions" || entity == "billiard_reservations";
}

namespace {

// A payload key that names a row: a non-empty string.
std::optional<std::string> named_id(const json::object& row, std::string_view key) {
  const auto* v = row.if_contains(key);
  // An empty string, a number and null all count as naming nothing, so a tab line with session_id
  // "" and a filled tab_id belongs to the tab alone.
  if (!v || !v->is_string() || v->get_string().empty()) return std::nullopt;
  return std::string(v->get_string());
}

bool is_whole(const json::value& v) {
  if (v.is_int64()) return true;
  // A larger unsigned value is refused here because the cast in whole() could not keep it.
  if (v.is_uint64()) return v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX);
  // Devices write JSON numbers; an integral double (3.0) is a whole number as well.
  if (v.is_double()) {
    const double d = v.get_double();
    // d == d drops NaN, and the range is tested before the cast because converting a double
    // outside int64 is undefined. The bound lies below 2^53, up to which a double holds every
    // integer exactly. 3.5 casts to 3 and compares unequal, so it is refused; 3.0 passes.
    return d == d && d >= -9.0e15 && d <= 9.0e15 &&
           static_cast<double>(static_cast<std::int64_t>(d)) == d;
  }
  return false;
}

// Call only after is_whole() has accepted the value: the casts check nothing, and get_double()
// would throw on a string.
std::int64_t whole(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return static_cast<std::int64_t>(v.get_uint64());
  return static_cast<std::int64_t>(v.get_double());
}

// An error when `key` is present, not null, and not a whole number of at least `least`.
std::string whole_at_least(const json::object& row, std::string_view key, std::int64_t least) {
  const auto* v = row.if_contains(key);
  if (!v || v->is_null()) return {};
  // is_whole() must come first, since whole() relies on it. With a least of 0, both -1 and the
  // string "5" are refused.
  if (!is_whole(*v) || whole(*v) < least) {
    return std::string(key) + " must be a whole number of at least " + std::to_string(least);
  }
  return {};
}

// Sets no lower bound, for fields that may be negative, such as a shift's variance.
std::string whole_number(const json::object& row, std::string_view key) {
  const auto* v = row.if_contains(key);
  if (!v || v->is_null() || is_whole(*v)) return {};
  return std::string(key) + " must be a whole number";
}

}  // namespace

// Looks only at the row's own keys; whether the parent exists and is live is settled by the
// batch's ensure_parent. The batch also calls this on a bare payload while prefetching, where an
// orphan result is ignored because the stored row may still supply the key.
parent_judgement parent_of(std::string_view entity, const json::object& row) {
  parent_judgement out;
  if (needs_table(entity)) {
    const auto table = named_id(row, "table_id");
    if (!table) {
      out.orphan = "table_id names no table of this business";
      return out;
    }
    out.parent = parent_ref{"billiard_tables", "table_id", *table};
  } else if (entity == "bar_tab_lines") {
    const auto game = named_id(row, "session_id");
    const auto tab = named_id(row, "tab_id");
    if (game && tab) {
      out.orphan = "a tab line names both a game and a walk-in tab";
    } else if (game) {
      out.parent = parent_ref{"billiard_sessions", "session_id", *game};
    } else if (tab) {
      out.parent = parent_ref{"bar_tabs", "tab_id", *tab};
    } else {
      out.orphan = "a tab line names neither a game nor a walk-in tab";
    }
  } else if (entity == "bar_stock_movements") {
    const auto product = named_id(row, "product_id");
    if (!product) {
      out.orphan = "product_id names no product of this business";
      return out;
    }
    out.parent = parent_ref{"bar_products", "product_id", *product};
  }
  // For an entity without a parent both fields are still unset, which callers read as nothing to
  // check.
  return out;
}

bool restorable_parent(std::string_view entity) {
  // A line arriving for a deleted tab can bring the tab back, while one for a deleted session is
  // refused as an orphan, because the session itself depends on a table.
  return entity == "billiard_tables" || entity == "bar_products" || entity == "bar_tabs";
}

// The keys must match those parent_of reads. The batch splices them into its SQL text, so they
// have to stay plain literals. Tables are absent because apply_delete checks their sessions and
// reservations with a query of its own.
std::vector<child_ref> children_of(std::string_view entity) {
  if (entity == "billiard_sessions") return {{"bar_tab_lines", "session_id"}};
  if (entity == "bar_tabs") return {{"bar_tab_lines", "tab_id"}};
  if (entity == "bar_products") return {{"bar_stock_movements", "product_id"}};
  return {};
}

// Returns the first broken rule. As the row is already merged, a bad value kept in the store also
// refuses an upsert that does not touch it.
std::string check_row(std::string_view entity, const json::object& row) {
  std::string e;
  if (entity == "bar_products") {
    if (e = whole_at_least(row, "price_subunits", 0); !e.empty()) return e;
    if (e = whole_at_least(row, "low_stock_threshold", 0); !e.empty()) return e;
  } else if (entity == "bar_tab_lines") {
    if (e = whole_at_least(row, "quantity", 1); !e.empty()) return e;
    if (e = whole_at_least(row, "unit_price_subunits", 0); !e.empty()) return e;
    if (e = whole_at_least(row, "amount_subunits", 0); !e.empty()) return e;
  } else if (entity == "bar_stock_movements") {
    if (const auto* k = row.if_contains("kind"); k && !k->is_null()) {
      if (!k->is_string() || (k->get_string() != "received" && k->get_string() != "counted" &&
                              k->get_string() != "sold")) {
        return R"(kind must be "received", "counted" or "sold")";
      }
    }
    if (e = whole_number(row, "quantity"); !e.empty()) return e;
    if (e = whole_at_least(row, "counted", 0); !e.empty()) return e;
  } else if (entity == "bar_tabs") {
    if (e = whole_at_least(row, "amount_subunits", 0); !e.empty()) return e;
  } else if (entity == "shifts") {
    for (const auto* key : {"opening_cash", "counted_cash", "cash_sales", "cash_refunds",
                            "card_sales", "account_sales", "refunds", "refunds_count",
                            "games_count", "games_amount", "bar_count", "bar_amount"}) {
      if (e = whole_at_least(row, key, 0); !e.empty()) return e;
    }
    if (e = whole_number(row, "expected_cash"); !e.empty()) return e;
    if (e = whole_number(row, "variance"); !e.empty()) return e;
    // Unlike the amounts, this key is required. A later upsert may leave it out, because the merge
    // brings it over from the stored row.
    if (!named_id(row, "opened_at")) return "opened_at must be a text";
  } else if (entity == "audit_log") {
    if (!named_id(row, "action")) return "action must be a text";
    if (!named_id(row, "at")) return "at must be a text";
  }
  return {};
}

bool append_only(std::string_view entity) { return entity == "audit_log"; }

std::string refused_delete(std::string_view entity) {
  if (entity == "audit_log") return "an audit entry is never deleted";
  if (entity == "shifts") return "a shift is never deleted";
  return {};
}

std::string check_change(std::string_view entity, const json::object& stored,
                         const json::object& merged) {
  if (entity == "shifts") {
    const auto closed = [](const json::object& row) {
      const auto* v = row.if_contains("closed_at");
      return v && v->is_string() && !v->get_string().empty();
    };
    // Setting closed_at to null or "" on a closed shift is refused; replacing it with another
    // non-empty text passes.
    if (closed(stored) && !closed(merged)) return "a closed shift is not opened again";
  }
  return {};
}

json::object normalise_keys(const json::object& payload) {
  json::object out;
  out.reserve(payload.size());
  // Only top-level keys are renamed; nested values are copied as they are. The lookups in these
  // rules use snake_case, so this has to run before them.
  for (const auto& [key, value] : payload) out[util::snake_case(key)] = value;
  return out;
}

json::object merge_payload(json::object stored, const json::object& incoming,
                           std::string_view entity_id, std::string_view business_id) {
  for (const auto& [key, value] : incoming) stored[key] = value;
  // Stamped after the loop, so that no payload key can move the row to another id or business. A
  // null in the payload overwrites the stored value rather than keeping it.
  stored["id"] = entity_id;
  stored["business_id"] = business_id;
  return stored;
}

namespace {

std::string text_field(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  // A value of another type reads as empty, so a numeric opId is reported as missing.
  return (v && v->is_string()) ? std::string(v->get_string()) : std::string();
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

judged check_operation(const json::value& raw, std::string_view business_id) {
  judged out;
  if (!raw.is_object()) {
    out.error = "operation must be an object";
    return out;
  }
  const auto& o = raw.get_object();
  // Filled before the checks, so that a refused operation can still be answered with the ids it
  // sent.
  out.entity = text_field(o, "entity");
  out.entity_id = text_field(o, "entityId");
  out.op_id = text_field(o, "opId");
  const std::string operation = text_field(o, "operation");
  const auto* payload = o.if_contains("payload");
  if (out.op_id.empty()) {
    out.error = "opId is missing";
  } else if (out.op_id.size() > max_id_length) {
    out.error = "opId must be at most " + std::to_string(max_id_length) + " bytes long";
  } else if (!is_entity(out.entity)) {
    out.error = "unknown entity";
  } else if (operation != "upsert" && operation != "delete") {
    out.error = R"(operation must be "upsert" or "delete")";
  } else if (out.entity_id.empty()) {
    out.error = "entityId is missing";
  } else if (out.entity_id.size() > max_id_length) {
    out.error = "entityId must be at most " + std::to_string(max_id_length) + " bytes long";
  } else if (text_field(o, "clientTs").size() > max_client_ts_length) {
    out.error = "clientTs must be at most " + std::to_string(max_client_ts_length) + " bytes long";
  } else if (!payload || !payload->is_object()) {
    out.error = "payload must be an object";
  } else if (has_nul(out.op_id) || has_nul(out.entity_id) || has_nul(text_field(o, "clientTs"))) {
    // A PostgreSQL text cannot hold one: the id would be cut short there.
    out.error = "opId, entityId and clientTs must not contain a NUL character";
  }
  if (!out.error.empty()) return out;

  // The id and owner are compared after normalising, so that a camelCase spelling is checked too.
  // Absent or null passes for both, as merge_payload sets them.
  json::object normalised = normalise_keys(payload->get_object());
  if (const auto* id = normalised.if_contains("id"); id && !id->is_null()) {
    if (!id->is_string() || id->get_string() != out.entity_id) {
      out.error = "payload id does not match entityId";
      return out;
    }
  }
  if (const auto* owner = normalised.if_contains("business_id"); owner && !owner->is_null()) {
    if (!owner->is_string() || owner->get_string() != business_id) {
      out.error = "payload belongs to another business";
      return out;
    }
  }
  checked_op op;
  op.entity = out.entity;
  op.entity_id = out.entity_id;
  op.op_id = out.op_id;
  op.operation = operation;
  op.client_ts = text_field(o, "clientTs");
  op.payload = std::move(normalised);
  // Set only once every check has passed; the batch takes an unset op as refused.
  out.op = std::move(op);
  return out;
}

}  // namespace velmor::cloud::sync
