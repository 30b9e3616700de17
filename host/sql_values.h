#pragma once
// Conversions between the JSON values of the command channel and SQLite values.
#include <string>
#include <string_view>

#include <sqlite3.h>
#include <boost/json/value.hpp>

namespace velmor::host {

// null → NULL, string → TEXT, every number → REAL (column affinity turns an integral REAL into an
// INTEGER where the column asks for it), anything else → TEXT of its compact JSON. Returns the
// SQLite result code of the bind.
int bind_json(sqlite3_stmt* stmt, int index, const boost::json::value& value);

// By storage class: NULL → null, INTEGER → int64, REAL → number (null when not finite),
// TEXT → string, BLOB → array of byte values.
boost::json::value column_json(sqlite3_stmt* stmt, int column);

// The same value appended to `out` as JSON text, as boost::json::serialize would write it (numbers
// may be spelled differently, but read back the same).
void append_column_json(std::string& out, sqlite3_stmt* stmt, int column);
// `text` as a JSON string literal; bytes that are not ASCII pass through as they are.
void append_json_string(std::string& out, std::string_view text);

}  // namespace velmor::host
