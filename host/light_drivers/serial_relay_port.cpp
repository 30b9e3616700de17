// The serial port session: exclusive open, raw 8N1 at the configured speed, bounded write and
// drain, close. A read-back also collects the board's reply, bounded the same way.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "host/light_drivers/blocking_io.h"
#include "host/light_drivers/serial_relay.h"
#include "host/light_drivers/serial_relay_baud.h"

namespace velmor::light::serial_relay {
namespace {

using clock = std::chrono::steady_clock;
constexpr std::chrono::seconds port_timeout{3};

// Holds the port: releases terminal exclusivity and closes on every path.
class port_handle {
 public:
  explicit port_handle(int fd) : fd_(fd) {}
  port_handle(port_handle&& other) noexcept
      : fd_(std::move(other.fd_)), exclusive_(std::exchange(other.exclusive_, false)) {}
  port_handle& operator=(port_handle&&) = delete;
  port_handle(const port_handle&) = delete;
  port_handle& operator=(const port_handle&) = delete;
  ~port_handle() {
    if (exclusive_ && fd_) ::ioctl(fd_.get(), TIOCNXCL);
  }
  [[nodiscard]] int get() const { return fd_.get(); }
  void mark_exclusive() { exclusive_ = true; }

 private:
  blocking_io::unique_fd fd_;
  bool exclusive_ = false;
};

std::optional<speed_t> standard_speed(std::uint32_t baud) {
  switch (baud) {
    case 50:
      return B50;
    case 75:
      return B75;
    case 110:
      return B110;
    case 134:
      return B134;
    case 150:
      return B150;
    case 200:
      return B200;
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 1800:
      return B1800;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 500000:
      return B500000;
    case 576000:
      return B576000;
    case 921600:
      return B921600;
    case 1000000:
      return B1000000;
    case 1152000:
      return B1152000;
    case 1500000:
      return B1500000;
    case 2000000:
      return B2000000;
    case 2500000:
      return B2500000;
    case 3000000:
      return B3000000;
    case 3500000:
      return B3500000;
    case 4000000:
      return B4000000;
    default:
      return std::nullopt;
  }
}

// Raw 8N1, no flow control of either kind, the requested speed.
std::expected<void, std::string> configure(int fd, std::uint32_t baud) {
  // Speed 0 means "hang up" to a terminal: it would drop the modem lines instead of sending.
  if (baud == 0) return std::unexpected(std::string("unsupported baud rate 0"));
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return std::unexpected(blocking_io::error_text(errno));
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  const auto speed = standard_speed(baud);
  if (speed) {
    ::cfsetispeed(&tio, *speed);
    ::cfsetospeed(&tio, *speed);
  }
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return std::unexpected(blocking_io::error_text(errno));
  if (!speed) {
    if (const int e = set_custom_baud(fd, baud); e != 0)
      return std::unexpected(blocking_io::error_text(e));
  }
  return {};
}

std::expected<void, std::string> write_bounded(int fd, std::span<const std::uint8_t> data,
                                               clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return std::unexpected(blocking_io::error_text(errno));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return std::unexpected(blocking_io::error_text(ETIMEDOUT));
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return std::unexpected(blocking_io::error_text(errno));
    }
  }
  return {};
}

// tcdrain has no time-out of its own: wait for the driver's output queue to empty first, so the
// final tcdrain only waits for the last character to leave the shift register.
std::expected<void, std::string> drain_bounded(int fd, clock::time_point deadline) {
  for (;;) {
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) break;
    if (clock::now() >= deadline) return std::unexpected(blocking_io::error_text(ETIMEDOUT));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (::tcdrain(fd) != 0) {
    if (errno != EINTR) return std::unexpected(blocking_io::error_text(errno));
  }
  return {};
}

std::expected<port_handle, std::string> open_port(const config& cfg) {
  const auto failed = [&](const std::string& reason) {
    return std::unexpected("Failed to open " + cfg.port_name + ": " + reason);
  };
  port_handle port(::open(cfg.port_name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (port.get() < 0) return failed(blocking_io::error_text(errno));
  // Another switch or program holding the port makes this open fail at once instead of waiting.
  if (::flock(port.get(), LOCK_EX | LOCK_NB) != 0) {
    return failed(blocking_io::error_text(errno == EWOULDBLOCK ? EBUSY : errno));
  }
  if (::ioctl(port.get(), TIOCEXCL) != 0) return failed(blocking_io::error_text(errno));
  port.mark_exclusive();
  if (auto r = configure(port.get(), cfg.baud_rate); !r) return failed(r.error());
  return port;
}

}  // namespace

outcome write_port(const config& cfg, const std::vector<std::uint8_t>& payload) {
  auto port = open_port(cfg);
  if (!port) return std::unexpected(port.error());
  const int fd = port->get();
  if (auto r = write_bounded(fd, payload, clock::now() + port_timeout); !r) {
    ::tcflush(fd, TCOFLUSH);  // a stuck line must not make close wait for the unsent rest
    return std::unexpected("Serial write failed: " + r.error());
  }
  if (auto r = drain_bounded(fd, clock::now() + port_timeout); !r) {
    ::tcflush(fd, TCOFLUSH);
    return std::unexpected("Serial flush failed: " + r.error());
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> ask_port(
    const config& cfg, const std::vector<std::uint8_t>& request,
    const std::function<bool(std::span<const std::uint8_t>)>& complete) {
  auto port = open_port(cfg);
  if (!port) return std::unexpected(port.error());
  const int fd = port->get();
  ::tcflush(fd, TCIFLUSH);  // what the board said before the question is no answer to it
  if (auto r = write_bounded(fd, request, clock::now() + port_timeout); !r) {
    ::tcflush(fd, TCOFLUSH);
    return std::unexpected("Serial write failed: " + r.error());
  }
  auto answer = blocking_io::read_reply(
      fd, 512, std::chrono::milliseconds(200), port_timeout, [&complete](std::string_view got) {
        return complete(std::span(reinterpret_cast<const std::uint8_t*>(got.data()), got.size()));
      });
  if (!answer) return std::unexpected("Serial read failed: " + answer.error());
  return std::vector<std::uint8_t>(answer->begin(), answer->end());
}

}  // namespace velmor::light::serial_relay
