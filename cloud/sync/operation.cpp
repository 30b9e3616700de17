#include "cloud/sync/operation.h"

#include <algorithm>

#include "cloud/util/text.h"

namespace velmor::cloud::sync {

namespace json = boost::json;

bool is_entity(std::string_view name) {
  return std::find(entities.begin(), entities.end(), name) != entities.end();
}

bool needs_table(std::string_view entity) {
  return entity == "billiard_sessions" || entity == "billiard_reservations";
}

json::object normalise_keys(const json::object& payload) {
  json::object out;
  out.reserve(payload.size());
  for (const auto& [key, value] : payload) out[util::snake_case(key)] = value;
  return out;
}

json::object merge_payload(json::object stored, const json::object& incoming,
                           std::string_view entity_id, std::string_view business_id) {
  for (const auto& [key, value] : incoming) stored[key] = value;
  stored["id"] = entity_id;
  stored["business_id"] = business_id;
  return stored;
}

namespace {

std::string text_field(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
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
  out.op = std::move(op);
  return out;
}

}  // namespace velmor::cloud::sync
