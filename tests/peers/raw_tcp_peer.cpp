/*
 * Plays a scripted TCP server on one background thread. The constructor binds the listener and
 * starts run(), which accepts connections and hands them to serve() one at a time; a second client
 * waits in the backlog until the first has ended. Finished recordings go into finished_ under
 * mutex_, where wait_for_finished() reads them. Both polls also watch wake_fd_, so the destructor
 * can end a blocked wait. The free functions at the end parse requests and build answers for use
 * in a script.
 */
#include "peers/raw_tcp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

namespace velmor::testing {

raw_tcp_peer::raw_tcp_peer(tcp_script script)
    : script_(std::move(script)),
      listen_fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC)) {
  if (listen_fd_ < 0 || wake_fd_ < 0) throw std::runtime_error("raw_tcp_peer: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the system choose a port; getsockname writes the choice back into addr.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("raw_tcp_peer: bind");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, so the thread sees open descriptors and a port that is already set.
  thread_ = std::thread([this] { run(); });
}

raw_tcp_peer::~raw_tcp_peer() {
  stop_ = true;
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // The thread polls both descriptors, so it has to end before they are closed. Nothing reads the
  // eventfd, so it stays readable and wakes later polls too.
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

std::vector<std::vector<std::uint8_t>> raw_tcp_peer::wait_for_finished(
    std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // On timeout the result holds fewer than count entries. Entries are never removed, so count is a
  // total since the start, not the number of new connections.
  finished_cv_.wait_for(lock, timeout, [&] { return finished_.size() >= count; });
  return finished_;
}

void raw_tcp_peer::run() {
  while (!stopping()) {
    std::array<pollfd, 2> fds{pollfd{listen_fd_, POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[1].revents != 0) break;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    serve(fd);
  }
}

void raw_tcp_peer::serve(int fd) {
  std::vector<std::uint8_t> received;
  bool client_closed = false;
  // Returns false when the client closed or the peer stops.
  const auto read_some = [&] {
    std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
    // An interrupted poll counts as success, so the caller's loop simply tries again.
    if (::poll(fds.data(), fds.size(), -1) < 0) return errno == EINTR;
    if (fds[1].revents != 0) return false;
    std::array<std::uint8_t, 4096> chunk{};
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) {
      client_closed = true;
      return false;
    }
    received.insert(received.end(), chunk.begin(), chunk.begin() + n);
    return true;
  };

  if (!script_.request_complete) {
    while (read_some()) {
    }
  } else {
    // The predicate runs before each read, so no further read is made once the request is whole.
    while (!script_.request_complete(received) && read_some()) {
    }
    // answer also runs on a partial request when the client closed early; the check below then
    // drops its reply.
    const auto reply = script_.answer ? script_.answer(received) : script_.reply;
    if (!client_closed && !stopping() && !reply.empty()) {
      (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    if (script_.hold_open) {
      // Bytes that arrive after the reply are recorded as well.
      while (read_some()) {
      }
    }
  }
  ::close(fd);
  {
    std::lock_guard lock(mutex_);
    finished_.push_back(std::move(received));
  }
  finished_cv_.notify_all();
}

bool mqtt_packet_complete(std::span<const std::uint8_t> bytes) {
  std::size_t remaining = 0;
  std::size_t multiplier = 1;
  // The remaining length takes 1 to 4 bytes, low 7 bits first, with the top bit meaning more
  // follow. For C1 02 it is 65 + 2 * 128 = 321, so the packet needs 1 + 2 + 321 = 324 bytes.
  for (std::size_t i = 1; i < bytes.size() && i <= 4; ++i) {
    remaining += (bytes[i] & 0x7F) * multiplier;
    multiplier *= 128;
    if ((bytes[i] & 0x80) == 0) return bytes.size() >= 1 + i + remaining;
  }
  return false;
}

bool modbus_request_complete(std::span<const std::uint8_t> bytes) { return bytes.size() >= 12; }

std::optional<std::string> mqtt_connect_client_id(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes[0] != 0x10 || !mqtt_packet_complete(bytes)) return std::nullopt;
  std::size_t at = 1;
  while (at < bytes.size() && (bytes[at] & 0x80) != 0) ++at;
  // With a one-byte length, at goes from 1 to 12: the identifier's length is in bytes 12 and 13,
  // and its text starts at 14.
  at += 1 + 10;  // the last length byte, protocol name, level, flags and keep-alive
  if (bytes.size() < at + 2) return std::nullopt;
  const std::size_t length = (std::size_t{bytes[at]} << 8) | bytes[at + 1];
  at += 2;
  if (bytes.size() < at + length) return std::nullopt;
  return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
}

std::vector<std::uint8_t> strict_mqtt_connack(std::span<const std::uint8_t> connect) {
  const auto id = mqtt_connect_client_id(connect);
  const bool acceptable =
      id && !id->empty() && id->size() <= 23 &&
      id->find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") ==
          std::string::npos;
  // A malformed CONNECT gives no identifier and so also gets code 2.
  return {0x20, 0x02, 0x00, static_cast<std::uint8_t>(acceptable ? 0x00 : 0x02)};
}

}  // namespace velmor::testing
