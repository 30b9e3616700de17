/*
 * Provides blocking network calls whose failures come back as text. connect_device ties the steps
 * together: resolve_all turns the host into addresses, connect_any tries them in turn under one
 * deadline, and set_io_timeouts then bounds each later send and receive. write_all, read_exact and
 * read_at_least rely on those socket timeouts, while read_reply keeps its own time with poll.
 * unique_fd owns the descriptor from its creation, so an early return closes it. The calls hold up
 * their thread, so they belong on one that may wait.
 */
#include "host/light_drivers/blocking_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace velmor::light::blocking_io {

// The self check matters: without it the descriptor would be closed and its dead number then kept
// through release().
unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

unique_fd::~unique_fd() {
  if (fd_ >= 0) ::close(fd_);
}

int unique_fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

std::string error_text(int errno_value) {
  // SO_RCVTIMEO/SO_SNDTIMEO expiry surfaces as EAGAIN, whose text ("Resource temporarily
  // unavailable") would hide that the device simply did not answer in time.
  if (errno_value == EAGAIN || errno_value == EWOULDBLOCK || errno_value == ETIMEDOUT) {
    return "timed out";
  }
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  return ::strerror_r(errno_value, buffer, sizeof buffer);
}

#ifdef VELMOR_TEST_HOOKS
namespace {
struct resolver_override {
  std::mutex mutex;
  testing::resolver_fn resolver;
};
resolver_override& test_resolver() {
  static resolver_override slot;
  return slot;
}
}  // namespace

namespace testing {
void set_resolver(resolver_fn resolver) {
  auto& slot = test_resolver();
  const std::lock_guard lock(slot.mutex);
  slot.resolver = std::move(resolver);
}
}  // namespace testing
#endif

std::expected<std::vector<address>, std::string> resolve_all(const std::string& host,
                                                             std::uint16_t port) {
#ifdef VELMOR_TEST_HOOKS
  {
    auto& slot = test_resolver();
    const std::lock_guard lock(slot.mutex);
    // Runs with the mutex held, so a test resolver must not call set_resolver itself.
    if (slot.resolver) return slot.resolver(host, port);
  }
#endif
  // An address literal resolves to itself; skipping the resolver's machinery for it saves
  // a good part of a loopback switch.
  address literal;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&literal.storage);
  // Only dotted IPv4 text is caught here; IPv6 literals and names go on to getaddrinfo.
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    literal.length = sizeof(sockaddr_in);
    return std::vector<address>{literal};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps getaddrinfo from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &raw);
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(raw, &::freeaddrinfo);
  // The name exists but has no address: an empty answer rather than a failed lookup.
  if (rc == EAI_NODATA) return std::vector<address>{};
  if (rc == EAI_SYSTEM) return std::unexpected(error_text(errno));
  if (rc != 0) return std::unexpected(std::string(::gai_strerror(rc)));
  std::vector<address> out;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    address a;
    std::memcpy(&a.storage, entry->ai_addr, entry->ai_addrlen);
    a.length = entry->ai_addrlen;
    out.push_back(a);
  }
  return out;
}

std::expected<unique_fd, std::string> connect_with_timeout(const address& addr,
                                                           std::chrono::milliseconds timeout) {
  // Non-blocking so that connect returns at once and poll can apply the timeout; a blocking
  // connect could wait for the kernel's own, much longer limit.
  unique_fd fd(::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(error_text(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(error_text(errno));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Worked out anew on each pass, so signals that interrupt poll don't lengthen the wait:
      // after 300 of 1000 ms, the next poll gets about 700.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(error_text(ETIMEDOUT));
      pollfd p{fd.get(), POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(error_text(errno));
      if (n == 0) return std::unexpected(error_text(ETIMEDOUT));
      break;
    }
    // A writable socket only means that the attempt has ended. SO_ERROR tells whether it
    // succeeded, and holds the reason if not.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
      return std::unexpected(error_text(errno));
    }
    if (so_error != 0) return std::unexpected(error_text(so_error));
  }
  // Back to blocking mode: from here on the socket options bound every read and write.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(error_text(errno));
  }
  // One small packet per step: do not let Nagle hold it back waiting for an acknowledgement.
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::expected<unique_fd, std::string> connect_any(std::span<const address> addresses,
                                                  std::chrono::milliseconds timeout) {
  // One deadline for the whole list: a name with a dead first address still answers within the
  // time a single address would have had.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Stands as the answer when the address list is empty; otherwise the last failed address
  // replaces it.
  std::string last_error = error_text(ETIMEDOUT);
  for (const auto& addr : addresses) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(error_text(ETIMEDOUT));
    // Each address gets all the time still left: with 2000 ms in total, a refusal after 50 ms
    // leaves about 1950 for the next.
    auto fd = connect_with_timeout(addr, left);
    if (fd) return fd;
    last_error = std::move(fd.error());
  }
  return std::unexpected(last_error);
}

void set_io_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // tv_usec must stay below one million, hence the split: 1500 ms becomes 1 s and 500000
  // microseconds. A timeout of 0 would switch the limit off, as the kernel reads a zero timeval as
  // no timeout.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL: a peer that went away must give an error text, not kill the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(error_text(errno));
    if (n == 0) return std::unexpected(std::string("write accepted no bytes"));
    // send may take only part of the data; the rest goes out on the next pass, with a fresh
    // timeout.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> read_exact(int fd, std::span<std::uint8_t> data) {
  const auto got = read_at_least(fd, data, data.size());
  if (!got) return std::unexpected(got.error());
  return {};
}

// May return more than `minimum`, up to the size of `data`, when the peer's bytes arrive together.
// `minimum` must not exceed that size: with the buffer full, recv is asked for nothing and returns
// 0, which would be reported as end of stream.
std::expected<std::size_t, std::string> read_at_least(int fd, std::span<std::uint8_t> data,
                                                      std::size_t minimum) {
  std::size_t got = 0;
  while (got < minimum) {
    const ssize_t n = ::recv(fd, data.data() + got, data.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(error_text(errno));
    if (n == 0) return std::unexpected(std::string(end_of_stream_text));
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// The timeout is used twice: once for the whole list of connection attempts, then as the limit for
// each send and receive. The prefixes in `texts` tell a failed lookup, a name without addresses
// and a failed connection apart.
std::expected<unique_fd, std::string> connect_device(const std::string& host, std::uint16_t port,
                                                     std::chrono::milliseconds timeout,
                                                     const connect_texts& texts) {
  const auto resolved = resolve_all(host, port);
  if (!resolved) return std::unexpected(std::string(texts.resolve_failed) + resolved.error());
  if (resolved->empty()) {
    return std::unexpected(std::string(texts.not_found) + host + ":" + std::to_string(port));
  }
  auto socket = connect_any(*resolved, timeout);
  if (!socket) return std::unexpected(std::string(texts.connect_failed) + socket.error());
  set_io_timeouts(socket->get(), timeout);
  return socket;
}

// Collects a reply whose length isn't known beforehand. It ends at `limit` bytes, when `enough`
// accepts the text, on close, after a quiet spell of `idle`, or at the total deadline. Silence or
// a close before the first byte gives an empty string, not an error. With idle 200 and total 2000
// ms, a reply that arrives at 500 ms and then goes quiet ends at about 700.
std::expected<std::string, std::string> read_reply(
    int fd, std::size_t limit, std::chrono::milliseconds idle, std::chrono::milliseconds total,
    const std::function<bool(std::string_view)>& enough) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + total;
  std::string got;
  std::array<char, 256> chunk{};
  while (got.size() < limit && !enough(got)) {
    const auto now = clock::now();
    if (now >= deadline) break;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (!got.empty()) wait = std::min(wait, idle);
    pollfd p{fd, POLLIN, 0};
    // At least 1 ms, because a remainder under a millisecond rounds down to 0 and would make the
    // loop spin until the deadline.
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 1)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      // An error after some bytes have arrived keeps them as the reply; it is reported only with
      // nothing received.
      if (got.empty()) return std::unexpected(error_text(errno));
      break;
    }
    if (ready == 0) {
      if (!got.empty()) break;  // quiet after the first bytes: the reply is over
      continue;                 // nothing yet: the deadline decides
    }
    const ssize_t n = ::read(fd, chunk.data(), std::min(chunk.size(), limit - got.size()));
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      if (got.empty()) return std::unexpected(error_text(errno));
      break;
    }
    if (n == 0) break;  // closed
    got.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace velmor::light::blocking_io
