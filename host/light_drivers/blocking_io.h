#pragma once
// Blocking TCP helpers with time-outs for the drivers that run on the blocking pool.
// Plain POSIX sockets: a time-out is a socket option, so every read and write is bounded.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace velmor::light::blocking_io {

// Owns one file descriptor; closes it when dropped.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept;
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd();

  [[nodiscard]] int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

struct address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The operating system's text for an errno value; time-outs read as "timed out".
std::string error_text(int errno_value);

// Every address the system resolver gives for host and port, in its order; empty when the name
// exists but has none. The error is the resolver's own text.
std::expected<std::vector<address>, std::string> resolve_all(const std::string& host,
                                                             std::uint16_t port);

// A connected, blocking TCP socket, or the error text once `timeout` has passed.
std::expected<unique_fd, std::string> connect_with_timeout(const address& addr,
                                                           std::chrono::milliseconds timeout);

// Tries each address in turn until one connects; all attempts together stay within `timeout`.
// When none connects, the error is the last attempt's (or "timed out" once the time is spent).
// `addresses` must not be empty.
std::expected<unique_fd, std::string> connect_any(std::span<const address> addresses,
                                                  std::chrono::milliseconds timeout);

// Sets receive and send time-outs; a failure is ignored because the socket still works.
void set_io_timeouts(int fd, std::chrono::milliseconds timeout);

// How a driver words the three ways reaching its device can fail. Each prefix is followed by
// the system's text; `not_found` by "host:port".
struct connect_texts {
  std::string_view resolve_failed;  // "TCP resolve failed: "
  std::string_view not_found;       // "Controller not found: "
  std::string_view connect_failed;  // "TCP connect failed: "
};

// Resolves, connects within `timeout` (all addresses together) and bounds every later read
// and write by the same time-out: the one way every TCP driver reaches its device.
std::expected<unique_fd, std::string> connect_device(const std::string& host, std::uint16_t port,
                                                     std::chrono::milliseconds timeout,
                                                     const connect_texts& texts);

// Reads what arrives until `enough` says the bytes so far settle the answer, the peer closes,
// `limit` bytes are in, or no byte came for `idle` (after the first one) or `total` passed. For
// text replies whose length nobody announces. Returns what arrived; a read error before any
// byte is the error.
std::expected<std::string, std::string> read_reply(
    int fd, std::size_t limit, std::chrono::milliseconds idle, std::chrono::milliseconds total,
    const std::function<bool(std::string_view)>& enough);

// Writes every byte, retrying interrupted writes; a write that accepts nothing is an error.
std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> data);

// Reads exactly data.size() bytes, retrying interrupted reads; an early close is an error.
std::expected<void, std::string> read_exact(int fd, std::span<std::uint8_t> data);

// Reads until at least `minimum` bytes are in `data` (more if they are already there, up to its
// size) and returns how many arrived; an early close is an error.
std::expected<std::size_t, std::string> read_at_least(int fd, std::span<std::uint8_t> data,
                                                      std::size_t minimum);

// Text of a read that found the stream closed before the expected bytes arrived.
inline constexpr const char* end_of_stream_text = "unexpected end of stream";

#ifdef VELMOR_TEST_HOOKS
namespace testing {
// Replaces the system resolver for resolve_all (literals included), so tests can hand out an
// unreachable address before a reachable one without touching /etc/hosts. An empty function
// restores the system resolver. Only test builds have this.
using resolver_fn = std::function<std::expected<std::vector<address>, std::string>(
    const std::string&, std::uint16_t)>;
void set_resolver(resolver_fn resolver);
}  // namespace testing
#endif

}  // namespace velmor::light::blocking_io
