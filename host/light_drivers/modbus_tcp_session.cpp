#include <sys/socket.h>

#include <array>
#include <chrono>

#include "host/light_drivers/blocking_io.h"
#include "host/light_drivers/config_fields.h"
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

reading read_coil(int fd, const config& cfg) {
  const auto request = build_read_coil(cfg);
  if (auto r = blocking_io::write_all(fd, request); !r)
    return std::unexpected("Modbus TCP write failed: " + r.error());
  // Nine bytes settle an exception reply; a coil status has one byte more.
  std::array<std::uint8_t, 10> reply{};
  auto got = blocking_io::read_at_least(fd, reply, 9);
  if (!got) return std::unexpected("Modbus TCP read failed: " + got.error());
  if (*got < reply.size() && (reply[7] & 0x80) == 0 && reply[7] == 0x01) {
    if (auto r = blocking_io::read_exact(fd, std::span(reply).subspan(*got)); !r)
      return std::unexpected("Modbus TCP read failed: " + r.error());
    *got = reply.size();
  }
  return parse_read_coil_reply(std::span(reply).first(*got), transaction_id, cfg.unit_id);
}

reading ask_status(int fd, const config& cfg) {
  const std::string query =
      unescape_command(render_template(cfg.status_command.value_or(""), cfg.coil, true));
  if (auto r = blocking_io::write_all(
          fd, std::span(reinterpret_cast<const std::uint8_t*>(query.data()), query.size()));
      !r)
    return std::unexpected("TCP write failed: " + r.error());
  const std::string on_text = cfg.status_on_text.value_or("");
  auto answer = blocking_io::read_reply(
      fd, 1024, std::chrono::milliseconds(300), io_timeout,
      [&on_text](std::string_view got) { return got.find(on_text) != std::string_view::npos; });
  if (!answer) return std::unexpected("TCP read failed: " + answer.error());
  if (answer->empty()) return std::unexpected(std::string("TCP read failed: no reply"));
  return judge_status_text(cfg, *answer);
}

std::expected<blocking_io::unique_fd, std::string> open_connection(const config& cfg) {
  return blocking_io::connect_device(cfg.host, cfg.port, io_timeout,
                                     {.resolve_failed = "TCP resolve failed: ",
                                      .not_found = "Controller not found: ",
                                      .connect_failed = "TCP connect failed: "});
}

}  // namespace

outcome exchange(const config& cfg) {
  auto socket = open_connection(cfg);
  if (!socket) return std::unexpected(std::move(socket.error()));
  return cfg.raw_ascii ? write_raw(socket->get(), cfg) : write_coil(socket->get(), cfg);
}

reading read_exchange(const config& cfg) {
  auto socket = open_connection(cfg);
  if (!socket) return std::unexpected(std::move(socket.error()));
  return cfg.raw_ascii ? ask_status(socket->get(), cfg) : read_coil(socket->get(), cfg);
}

}  // namespace velmor::light::modbus_tcp
