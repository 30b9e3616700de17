#pragma once
#include <string>
#include <string_view>

namespace velmor::cloud::accounts {

// argon2id with libsodium's interactive limits; the result is the self-describing PHC string.
std::string hash_password(std::string_view password);
bool verify_password(const std::string& stored_hash, std::string_view password);

}  // namespace velmor::cloud::accounts
