#include "host/light_drivers/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>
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

struct bio_free {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct x509_free {
  void operator()(X509* c) const { X509_free(c); }
};
struct x509_store_free {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using store_ptr = std::unique_ptr<X509_STORE, x509_store_free>;

std::string invalid_ca(std::string_view reason) {
  return std::string(invalid_ca_prefix) + std::string(reason);
}

// Certificates carry no passphrase; without this callback OpenSSL would prompt on the terminal
// for a block that claims to be encrypted.
int no_passphrase(char*, int, int, void*) { return -1; }

// Every certificate in `pem`, in a store of their own. Other PEM blocks (a private key pasted
// along) are skipped; a certificate block that does not read is an error.
std::expected<store_ptr, std::string> store_from_pem(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(INT_MAX))
    return std::unexpected(invalid_ca("too long"));
  ERR_clear_error();
  const std::unique_ptr<BIO, bio_free> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  store_ptr store(X509_STORE_new());
  if (!bio || !store) return std::unexpected(invalid_ca(openssl_error_text()));
  int count = 0;
  for (;;) {
    const std::unique_ptr<X509, x509_free> cert(
        PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr));
    if (!cert) {
      const unsigned long last = ERR_peek_last_error();
      if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // the normal end of the text
        if (count == 0) return std::unexpected(invalid_ca("no PEM certificate found"));
        return store;
      }
      // The first error names the cause ("bad base64 decode"); later ones only wrap it.
      const unsigned long first = ERR_peek_error();
      const char* reason = ERR_reason_error_string(first);
      ERR_clear_error();
      const std::string cause = reason != nullptr ? reason : "unknown error";
      if (ERR_GET_LIB(first) == ERR_LIB_PEM && ERR_GET_REASON(first) == PEM_R_BAD_PASSWORD_READ) {
        return std::unexpected(invalid_ca("the block is encrypted"));
      }
      if (ERR_GET_LIB(first) == ERR_LIB_PEM) return std::unexpected(invalid_ca(cause));
      // The PEM wrapping read, but what it holds is no X.509 certificate.
      return std::unexpected(invalid_ca("not an X.509 certificate (" + cause + ")"));
    }
    if (X509_STORE_add_cert(store.get(), cert.get()) != 1) {
      return std::unexpected(invalid_ca(openssl_error_text()));
    }
    ++count;
  }
}

}  // namespace

std::expected<void, std::string> check_ca_pem(std::string_view pem) {
  auto store = store_from_pem(pem);
  if (!store) return std::unexpected(store.error());
  return {};
}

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

std::expected<void, std::string> prepare_tls_stream(SSL* ssl, const std::string& host,
                                                    std::string_view ca_pem) {
  if (ssl == nullptr) return std::unexpected("TLS session is not available");
  if (!valid_tls_host_name(host)) return std::unexpected("Invalid TLS host name: " + host);
  if (!ca_pem.empty()) {
    auto store = store_from_pem(ca_pem);
    if (!store) return std::unexpected(store.error());
    // The session keeps its own reference; the context's store stays untouched for others.
    if (SSL_set1_verify_cert_store(ssl, store->get()) != 1) {
      return std::unexpected(openssl_error_text());
    }
    // What the installer pasted is the anchor even when it is not a self-signed root (a
    // device certificate issued by an intermediate, say): the chain may end at it.
    X509_VERIFY_PARAM_set_flags(SSL_get0_param(ssl), X509_V_FLAG_PARTIAL_CHAIN);
  }
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return std::unexpected(openssl_error_text());
    }
    return {};
  }
  std::string name = host;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
    return std::unexpected(openssl_error_text());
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
