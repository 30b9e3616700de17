#pragma once
// The byte streams one MQTT session runs over: the plain TCP socket or a TLS session on it.
// The conversation is written once against this interface.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace velmor::light::mqtt {

class byte_stream {
 public:
  virtual ~byte_stream() = default;
  virtual std::expected<void, std::string> write_all(std::span<const std::uint8_t> data) = 0;
  // Pushes out anything the stream still buffers (only TLS ever has anything).
  virtual std::expected<void, std::string> flush() = 0;
  virtual std::expected<void, std::string> read_exact(std::span<std::uint8_t> data) = 0;
};

// Wraps a connected socket; the stream does not own it.
std::unique_ptr<byte_stream> plain_stream(int fd);

// A TLS client session for `host` on a connected socket (not owned). A non-empty `ca_pem` is
// the only trust for this session (see prepare_tls_stream). Fails with
// "Invalid TLS host name: <host>", "Invalid CA certificate: <reason>" or
// "MQTT TLS init failed: <reason>". The handshake runs on the first write.
std::expected<std::unique_ptr<byte_stream>, std::string> tls_stream(int fd, const std::string& host,
                                                                    std::string_view ca_pem = {});

}  // namespace velmor::light::mqtt
