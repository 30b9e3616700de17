// Request signing for the Tuya OpenAPI: pure functions, no I/O.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>

#include "host/light_drivers/tuya.h"

namespace velmor::light::tuya {
namespace {

// Each byte gives two digits, high half first: 0x3F becomes "3F" or "3f" depending on `upper`, and
// a 32-byte digest becomes 64 digits.
std::string hex(const unsigned char* data, std::size_t size, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0F]);
  }
  return out;
}

}  // namespace

std::string sign(std::string_view secret, std::string_view client_id,
                 std::optional<std::string_view> access_token, std::string_view timestamp,
                 std::string_view method, std::string_view path, std::string_view body) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  // An empty body is hashed like any other, so the hash line of the message is never blank.
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest.data());

  std::string message;
  message.append(client_id);
  // Without a token nothing stands in its place: the client id runs straight into the time stamp.
  if (access_token) message.append(*access_token);
  message.append(timestamp);
  message.append(method).append("\n");
  message.append(hex(digest.data(), digest.size(), false)).append("\n");
  // This newline alone is the empty signed-headers line. Leaving it out would change the
  // signature.
  message.append("\n");
  message.append(path);

  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_size = 0;
  // HMAC itself hashes keys longer than the block size, so any secret length is fine.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(),
       &mac_size);
  // The buffer has room for the largest digest; only the `mac_size` bytes that HMAC wrote, 32 for
  // SHA-256, are encoded.
  return hex(mac.data(), mac_size, true);
}

}  // namespace velmor::light::tuya
