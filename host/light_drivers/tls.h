#pragma once
// The one TLS client configuration shared by every driver that speaks TLS (MQTTS, HTTPS).
//
// Trust comes from the distribution's public CA bundle, loaded once on first use; only TLS 1.2
// and 1.3 are offered and the peer's certificate is always verified. There is deliberately no
// switch that turns verification off.
#include <expected>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

namespace velmor::light {

// Created on first call (thread-safe) and shared for the life of the process. Streams built on
// it must still be given their server name through prepare_tls_stream.
boost::asio::ssl::context& tls_client_context();

// Arms one TLS session for `host` before its handshake: server name indication for DNS names
// (never for IP literals, which must not be sent as SNI) and verification that the peer's
// certificate names exactly this host (DNS name or IP address). Pass the native handle of the
// stream, e.g. `stream.native_handle()` of a boost::asio::ssl::stream.
// A non-empty `ca_pem` (a device's own CA, or its self-signed certificate) replaces the public
// roots for this one session: only the certificates in it are trusted, and the host name is
// still checked. Empty: the shared context's trust, unchanged.
// Fails with "Invalid TLS host name: <host>" when `host` is neither a DNS name nor an IP
// literal, with "Invalid CA certificate: <reason>" when `ca_pem` holds no readable
// certificate; other failures carry OpenSSL's own text.
std::expected<void, std::string> prepare_tls_stream(SSL* ssl, const std::string& host,
                                                    std::string_view ca_pem = {});

// Beginning of every error about an unreadable `ca_pem`.
inline constexpr std::string_view invalid_ca_prefix = "Invalid CA certificate: ";

// Checks without any I/O that `pem` holds at least one certificate and nothing that fails to
// read as one, so a device setting that cannot work is refused before connecting.
std::expected<void, std::string> check_ca_pem(std::string_view pem);

// True when `host` can be checked against a certificate: an IPv4/IPv6 literal or a DNS name
// made of letters, digits, '-' and '_' in labels of 1 to 63 bytes.
bool valid_tls_host_name(std::string_view host);

#ifdef VELMOR_TEST_HOOKS
namespace testing {
// Adds one more trust anchor (PEM text of a CA certificate) to the shared context, so tests can
// talk to servers whose certificates come from a throw-away CA. Only test builds have this.
std::expected<void, std::string> add_trust_anchor_pem(std::string_view pem);
}  // namespace testing
#endif

}  // namespace velmor::light
