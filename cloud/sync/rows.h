#pragma once
// What push and pull share about stored rows: how one is read back, how it travels to devices,
// and how a device's last seen version is kept.
#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "cloud/store/database.h"

namespace velmor::cloud::sync {

// The stored payload text as an object; an empty object if it is not one.
boost::json::object parse_payload(const std::string& text);

// One operation as pull and sync:update carry it: the row's current state. A deleted row
// travels as {id} alone, whatever payload it keeps.
boost::json::object wire_operation(std::string entity, std::string entity_id, bool deleted,
                                   boost::json::object payload,
                                   const std::optional<std::string>& client_ts, std::string op_id,
                                   std::int64_t version);

// Remembers that `device` has seen the business up to `version` (the serverVersion rule).
std::expected<void, std::string> store_known_version(store::connection& c,
                                                     const std::string& business_id,
                                                     const std::string& device,
                                                     std::int64_t version);

}  // namespace velmor::cloud::sync
