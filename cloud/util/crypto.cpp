/*
 * Draws random identifiers, tokens and codes from libsodium, hashes and compares text with it, and
 * reads the wall clock. The functions share no state of their own.
 */
#include "cloud/util/crypto.h"

#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdio>

namespace velmor::cloud::util {

// sodium_init returns 1 when it has already run, so a repeated call still reports success.
bool crypto_init() { return sodium_init() >= 0; }

std::string uuid_v4() {
  std::array<unsigned char, 16> b{};
  randombytes_buf(b.data(), b.size());
  // The high four bits become the UUID version, 4: 0xAB turns into 0x4B. The next line sets the
  // top two bits to the variant 10, so 0xFF turns into 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::array<char, 37> out{};
  std::snprintf(out.data(), out.size(),
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return {out.data(), 36};
}

std::string random_token() {
  std::array<unsigned char, 32> b{};
  randombytes_buf(b.data(), b.size());
  std::array<char, 64> out{};
  sodium_bin2base64(out.data(), out.size(), b.data(), b.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return {out.data()};
}

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(data.data()),
                     data.size());
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return {hex.data()};
}

std::string six_digit_code() {
  std::array<char, 8> out{};
  // The padding keeps the length at six: a draw of 42 gives "000042".
  std::snprintf(out.data(), out.size(), "%06u",
                static_cast<unsigned>(randombytes_uniform(1000000)));
  return {out.data(), 6};
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // sodium_memcmp reads a.size() bytes from both sides, so a shorter b would be read past its end.
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace velmor::cloud::util
