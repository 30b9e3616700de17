#include <sys/socket.h>

#include <array>
#include <chrono>

#include "host/light_drivers/blocking_io.h"
#include "host/light_drivers/modbus_tcp.h"

namespace velmor::light::modbus_tcp {
namespace {

constexpr std::chrono::seconds io_timeout{5};

outcome fail(std::string_view prefix, const std::string& reason) {
  return std::unexpected(std::string(prefix) + reason);
}

outcome write_coil(int fd, const config& cfg) {
  const auto request = build_write_coil(cfg);
  if (auto r = blocking_io::write_all(fd, request); !r)
    return fail("Modbus TCP write failed: ", r.error());
  // Nine bytes hold either a whole exception reply or enough of the echo to judge it; the
  // usual whole 12-byte echo is taken in the same read when it is already there.
  std::array<std::uint8_t, 12> reply{};
  const auto got = blocking_io::read_at_least(fd, reply, 9);
  if (!got) return fail("Modbus TCP read failed: ", got.error());
  if (auto r = validate_coil_response(std::span(reply).first(9), transaction_id, cfg.unit_id); !r) {
    return r;
  }
  // The rest of the echo only repeats the request; a controller that stops short still switched.
  if (*got < reply.size()) (void)blocking_io::read_exact(fd, std::span(reply).subspan(*got));
  return {};
}

outcome write_raw(int fd, const config& cfg) {
  const auto command = build_raw_command(cfg);
  if (auto r = blocking_io::write_all(fd, command); !r)
    return fail("TCP write failed: ", r.error());
  // Nothing is read, but bytes the controller already sent (a prompt, an echo) are discarded:
  // closing with unread data resets the connection, and a reset may cost the controller the
  // command it has not consumed yet.
  std::array<std::uint8_t, 256> sink{};
  while (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
  }
  ::shutdown(fd, SHUT_WR);
  return {};
}

}  // namespace

outcome exchange(const config& cfg) {
  const auto resolved = blocking_io::resolve_all(cfg.host, cfg.port);
  if (!resolved) return fail("TCP resolve failed: ", resolved.error());
  if (resolved->empty()) {
    return std::unexpected("Controller not found: " + cfg.host + ":" + std::to_string(cfg.port));
  }
  auto socket = blocking_io::connect_any(*resolved, io_timeout);
  if (!socket) return fail("TCP connect failed: ", socket.error());
  blocking_io::set_io_timeouts(socket->get(), io_timeout);
  return cfg.raw_ascii ? write_raw(socket->get(), cfg) : write_coil(socket->get(), cfg);
}

}  // namespace velmor::light::modbus_tcp
