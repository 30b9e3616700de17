#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "cloud/store/database.h"

namespace velmor::cloud::store {

// The table_id of a row's stored payload, as the index sync_rows_live_by_table holds it: a
// statement that wants that index names it with exactly this text.
constexpr std::string_view payload_table_id(dialect d) {
  return d == dialect::postgres ? "(payload::json ->> 'table_id')"
                                : "json_extract(payload, '$.table_id')";
}

// Brings the schema to the newest version; safe when several processes start at once.
std::expected<void, std::string> migrate(database& db);

}  // namespace velmor::cloud::store
