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
// Fails with "Invalid TLS host name: <host>" when `host` is neither a DNS name nor an IP
// literal; other failures carry OpenSSL's own text.
std::expected<void, std::string> prepare_tls_stream(SSL* ssl, const std::string& host);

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
