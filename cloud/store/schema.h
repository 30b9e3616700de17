#pragma once
#include <expected>
#include <string>

#include "cloud/store/database.h"

namespace velmor::cloud::store {

// Brings the schema to the newest version; safe when several processes start at once.
std::expected<void, std::string> migrate(database& db);

}  // namespace velmor::cloud::store
