/*
 * Turns stored rows back into JSON and records the version each device has seen; the pull in
 * service.cpp uses all three helpers.
 */
#include "cloud/sync/rows.h"

#include <boost/json/parse.hpp>

namespace velmor::cloud::sync {

namespace json = boost::json;

json::object parse_payload(const std::string& text) {
  json::error_code ec;
  auto v = json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  return std::move(v.get_object());
}

json::object wire_operation(std::string entity, std::string entity_id, bool deleted,
                            json::object payload, const std::optional<std::string>& client_ts,
                            std::string op_id, std::int64_t version) {
  json::object op;
  op["entity"] = std::move(entity);
  // Copied, not moved: a delete's payload below needs the id again.
  op["entityId"] = entity_id;
  op["operation"] = deleted ? "delete" : "upsert";
  op["payload"] = deleted ? json::object{{"id", entity_id}} : std::move(payload);
  op["clientTs"] = client_ts ? json::value(*client_ts) : json::value(nullptr);
  op["opId"] = std::move(op_id);
  // As text, a version keeps all its digits even for clients that read JSON numbers as doubles,
  // which are exact only up to 2^53.
  op["version"] = std::to_string(version);
  return op;
}

std::expected<void, std::string> store_known_version(store::connection& c,
                                                     const std::string& business_id,
                                                     const std::string& device,
                                                     std::int64_t version) {
  // The new version replaces the old one even when it is lower, so a device that pulls again from
  // 0 is recorded at what that pull reached.
  return c.defer(
      "INSERT INTO sync_devices (business_id, device_id, known_version) VALUES ($1, $2, $3) "
      "ON CONFLICT (business_id, device_id) DO UPDATE SET known_version = excluded.known_version",
      {business_id, device, version});
}

}  // namespace velmor::cloud::sync
