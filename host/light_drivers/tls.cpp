#include "host/light_drivers/tls.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <memory>

#include <boost/asio/ip/address.hpp>

namespace velmor::light {
namespace {

constexpr const char* ca_bundle = "/etc/ssl/certs/ca-certificates.crt";

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

boost::asio::ssl::context make_context() {
  namespace ssl = boost::asio::ssl;
  ssl::context ctx(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_verify_mode(ssl::verify_peer);
  // A missing or unreadable bundle leaves the store empty: every handshake then fails
  // certificate verification with a clear error instead of silently trusting anything.
  boost::system::error_code ignored;
  ctx.load_verify_file(ca_bundle, ignored);
  return ctx;
}

bool is_ip_literal(std::string_view host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (const char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

boost::asio::ssl::context& tls_client_context() {
  static boost::asio::ssl::context ctx = make_context();
  return ctx;
}

bool valid_tls_host_name(std::string_view host) {
  if (is_ip_literal(host)) return true;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);  // absolute form
  if (host.empty() || host.size() > 253) return false;
  std::string_view last;
  while (true) {
    const auto dot = host.find('.');
    last = host.substr(0, dot);
    if (!valid_label(last)) return false;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  // A name whose last label is all digits would be read as a (malformed) IPv4 address.
  for (const char c : last) {
    if (c < '0' || c > '9') return true;
  }
  return false;
}

std::expected<void, std::string> prepare_tls_stream(SSL* ssl, const std::string& host) {
  if (ssl == nullptr) return std::unexpected("TLS session is not available");
  if (!valid_tls_host_name(host)) return std::unexpected("Invalid TLS host name: " + host);
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return std::unexpected(openssl_error_text());
    }
    return {};
  }
  std::string name = host;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return std::unexpected(openssl_error_text());
  if (SSL_set1_host(ssl, name.c_str()) != 1) return std::unexpected(openssl_error_text());
  // A wildcard may stand for one whole left-most label only.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return {};
}

#ifdef VELMOR_TEST_HOOKS
namespace testing {
std::expected<void, std::string> add_trust_anchor_pem(std::string_view pem) {
  boost::system::error_code ec;
  tls_client_context().add_certificate_authority(boost::asio::buffer(pem.data(), pem.size()), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}
}  // namespace testing
#endif

}  // namespace velmor::light
