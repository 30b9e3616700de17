#pragma once
// Random identifiers and secrets (libsodium's CSPRNG) and the digests stored in their place.
#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::cloud::util {

// Must run once before any other function here; false when libsodium cannot start.
bool crypto_init();

std::string uuid_v4();
// 256 random bits in base64url without padding (43 characters).
std::string random_token();
// SHA-256 of the text, as lower-case hex: what the database keeps instead of a token or code.
std::string sha256_hex(std::string_view data);
// Six decimal digits, uniformly drawn ("000123" is possible).
std::string six_digit_code();
// Comparison that takes the same time whatever the first differing byte.
bool equal_constant_time(std::string_view a, std::string_view b);

std::int64_t now_ms();

}  // namespace velmor::cloud::util
