#pragma once
// A throw-away certificate authority and one server certificate it signed, made in memory for
// tests that need a real TLS peer on loopback.
#include <string>
#include <vector>

namespace velmor::testing {

struct test_pki {
  std::string ca_certificate_pem;
  std::string server_certificate_pem;  // signed by the CA
  std::string server_key_pem;
};

// The server certificate names `dns_names` and `ip_addresses` in its subject alternative names
// (e.g. {"localhost"} and {"127.0.0.1"}). Throws std::runtime_error if OpenSSL fails.
test_pki make_test_pki(const std::vector<std::string>& dns_names,
                       const std::vector<std::string>& ip_addresses);

// Writes `text` to `path`; throws std::runtime_error on failure.
void write_text_file(const std::string& path, const std::string& text);

}  // namespace velmor::testing
