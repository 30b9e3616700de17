/*
 * Carries values both ways between JSON and SQLite: into statement parameters, and out of result
 * columns as JSON values or directly as JSON text. The two column functions switch on the same
 * storage classes and have to stay in step, so that a row means the same whichever way it is read.
 * They read the row the statement stands on, so the caller steps first and takes the columns
 * before the next step.
 */
#include "host/sql_values.h"

#include <charconv>
#include <cmath>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace velmor::host {

namespace json = boost::json;

// `index` counts from 1, as SQLite numbers parameters, while the column functions below count from
// 0.
int bind_json(sqlite3_stmt* stmt, int index, const json::value& value) {
  switch (value.kind()) {
    case json::kind::null:
      return sqlite3_bind_null(stmt, index);
    case json::kind::string: {
      const json::string& s = value.get_string();
      return sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    case json::kind::int64:
      // Exact up to 2^53 in magnitude; beyond that the nearest double is bound, so
      // 9007199254740993 goes in as 9007199254740992.
      return sqlite3_bind_double(stmt, index, static_cast<double>(value.get_int64()));
    case json::kind::uint64:
      return sqlite3_bind_double(stmt, index, static_cast<double>(value.get_uint64()));
    case json::kind::double_:
      return sqlite3_bind_double(stmt, index, value.get_double());
    case json::kind::bool_:
    case json::kind::array:
    case json::kind::object: {
      // true is bound as the text "true" and [1,2] as "[1,2]". SQLITE_TRANSIENT makes SQLite copy
      // the bytes during the bind, which is needed here because this string dies on return.
      const std::string text = json::serialize(value);
      return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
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
      // JSON has no spelling for infinity.
      return std::isfinite(d) ? json::value(d) : json::value(nullptr);
    }
    case SQLITE_TEXT: {
      // The text is fetched before its size: this call may convert the value to UTF-8, and the
      // byte count then describes the converted form.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      const int size = sqlite3_column_bytes(stmt, column);
      return json::value(json::string_view(text, static_cast<std::size_t>(size)));
    }
    case SQLITE_BLOB: {
      // An empty blob may come back as a null pointer, but its size is 0, so the loop never reads
      // it and the result is []. The blob x'00FF' gives [0,255].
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

// Copies unescaped bytes in runs, not one at a time. For a"b the quote at index 1 first flushes
// `a`, then its escape is written and `plain` moves to 2; the final append adds `b`.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes of 0x80 and above compare as large values and are not taken for
    // control characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out.push_back('"');
}

void append_column_json(std::string& out, sqlite3_stmt* stmt, int column) {
  // Room for the longest number written here: an int64 takes at most 20 characters and the
  // shortest form of a double at most 24, so the error code of to_chars is not looked at.
  char number[32];
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER: {
      const auto r =
          std::to_chars(number, number + sizeof number, sqlite3_column_int64(stmt, column));
      out.append(number, r.ptr);
      return;
    }
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(stmt, column);
      if (!std::isfinite(d)) {
        out.append("null");
        return;
      }
      // The shortest text that reads back as the same double, with a fraction or an exponent so
      // that a JSON reader keeps it a floating-point number.
      const auto r = std::to_chars(number, number + sizeof number, d);
      out.append(number, r.ptr);
      // 5.0 is first written as "5" and gets ".0" added; 1e+30 already has an exponent and stays
      // as it is.
      if (std::string_view(number, r.ptr).find_first_of(".e") == std::string_view::npos)
        out.append(".0");
      return;
    }
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      const int size = sqlite3_column_bytes(stmt, column);
      append_json_string(out, std::string_view(text, static_cast<std::size_t>(size)));
      return;
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, column));
      const int size = sqlite3_column_bytes(stmt, column);
      out.push_back('[');
      for (int i = 0; i < size; ++i) {
        if (i > 0) out.push_back(',');
        const auto r = std::to_chars(number, number + sizeof number, static_cast<int>(bytes[i]));
        out.append(number, r.ptr);
      }
      out.push_back(']');
      return;
    }
    default:
      out.append("null");
  }
}

}  // namespace velmor::host
