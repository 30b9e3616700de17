#pragma once
// Small text helpers shared by the account and sync rules.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::cloud::util {

std::string_view trim(std::string_view s);
// Number of Unicode code points (bytes that do not continue a UTF-8 sequence).
std::size_t utf8_length(std::string_view s);
// ASCII letters lowered; other bytes kept, so addresses differing only in ASCII case collide.
std::string ascii_lower(std::string_view s);
// "tableId" -> "table_id": every capital A-Z becomes "_" and its lower case.
std::string snake_case(std::string_view key);
// Strict non-negative decimal that fits in int64 ("007" is accepted, "+1", "", "1e3" are not).
std::optional<std::int64_t> parse_version(std::string_view s);

}  // namespace velmor::cloud::util
