#pragma once
#include <string>
#include <string_view>

namespace velmor::cloud::accounts {

// argon2id with libsodium's interactive limits; the result is the self-describing PHC string.
std::string hash_password(std::string_view password);
bool verify_password(const std::string& stored_hash, std::string_view password);

// What the account service hashes and checks passwords with; tests count the calls.
class password_hasher {
 public:
  virtual ~password_hasher() = default;
  // Empty when hashing failed (out of memory).
  [[nodiscard]] virtual std::string hash(std::string_view password) const {
    return hash_password(password);
  }
  [[nodiscard]] virtual bool verify(const std::string& stored_hash,
                                    std::string_view password) const {
    return verify_password(stored_hash, password);
  }
};

}  // namespace velmor::cloud::accounts
