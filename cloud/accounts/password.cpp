/*
 * Wraps libsodium's password hashing, which keeps salt and limits inside the stored string, so
 * checking needs nothing else.
 */
#include "cloud/accounts/password.h"

#include <sodium.h>

#include <array>

namespace velmor::cloud::accounts {

std::string hash_password(std::string_view password) {
  std::array<char, crypto_pwhash_STRBYTES> out{};
  if (crypto_pwhash_str_alg(out.data(), password.data(), password.size(),
                            crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return {};  // out of memory: the caller answers with an internal error
  }
  // The text is zero-terminated, so the padding is dropped.
  return {out.data()};
}

bool verify_password(const std::string& stored_hash, std::string_view password) {
  // A malformed or empty stored hash also gives false.
  return crypto_pwhash_str_verify(stored_hash.c_str(), password.data(), password.size()) == 0;
}

}  // namespace velmor::cloud::accounts
