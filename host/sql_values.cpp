#include "host/sql_values.h"

#include <cmath>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace velmor::host {

namespace json = boost::json;

int bind_json(sqlite3_stmt* stmt, int index, const json::value& value) {
  switch (value.kind()) {
    case json::kind::null:
      return sqlite3_bind_null(stmt, index);
    case json::kind::string: {
      const json::string& s = value.get_string();
      return sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    case json::kind::int64:
      return sqlite3_bind_double(stmt, index, static_cast<double>(value.get_int64()));
    case json::kind::uint64:
      return sqlite3_bind_double(stmt, index, static_cast<double>(value.get_uint64()));
    case json::kind::double_:
      return sqlite3_bind_double(stmt, index, value.get_double());
    case json::kind::bool_:
    case json::kind::array:
    case json::kind::object: {
      const std::string text = json::serialize(value);
      return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
  }
  return SQLITE_MISUSE;
}

json::value column_json(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return json::value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, column)));
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(stmt, column);
      return std::isfinite(d) ? json::value(d) : json::value(nullptr);
    }
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      const int size = sqlite3_column_bytes(stmt, column);
      return json::value(json::string_view(text, static_cast<std::size_t>(size)));
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, column));
      const int size = sqlite3_column_bytes(stmt, column);
      json::array out;
      out.reserve(static_cast<std::size_t>(size));
      for (int i = 0; i < size; ++i) out.emplace_back(static_cast<std::int64_t>(bytes[i]));
      return out;
    }
    default:
      return nullptr;
  }
}

}  // namespace velmor::host
