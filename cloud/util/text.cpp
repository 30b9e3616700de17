/*
 * Provides stateless helpers that trim, measure, convert and parse text byte by byte, independent
 * of the locale.
 */
#include "cloud/util/text.h"

#include <limits>

namespace velmor::cloud::util {

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(blanks);
  // Blank or empty input ends here, so the search from the back below must find a character. The
  // returned view points into the caller's text.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (const unsigned char c : s) {
    // Continuation bytes look like 10xxxxxx: "é" is C3 A9 and counts once.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string snake_case(std::string_view key) {
  std::string out;
  // Leaves room for four added underscores; more just grow the string.
  out.reserve(key.size() + 4);
  for (const char c : key) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::int64_t> parse_version(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;  // 18 digits always fit in int64
  std::int64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // "042" runs through 0, 4 and 42.
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace velmor::cloud::util
