#include <chrono>

#include "host/light_drivers/blocking_io.h"
#include "host/light_drivers/helpers.h"
#include "host/light_drivers/mqtt.h"
#include "host/light_drivers/mqtt_stream.h"

namespace velmor::light::mqtt {
namespace {

constexpr std::chrono::seconds io_timeout{5};

class plain final : public byte_stream {
 public:
  explicit plain(int fd) : fd_(fd) {}
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> data) override {
    return blocking_io::write_all(fd_, data);
  }
  std::expected<void, std::string> flush() override { return {}; }
  std::expected<void, std::string> read_exact(std::span<std::uint8_t> data) override {
    return blocking_io::read_exact(fd_, data);
  }

 private:
  int fd_;
};

outcome fail(std::string_view prefix, const std::string& reason) {
  return std::unexpected(std::string(prefix) + reason);
}

// CONNECT, CONNACK, PUBLISH, DISCONNECT over an open stream.
outcome converse(byte_stream& stream, const config& cfg) {
  const std::string client_id = make_client_id();
  const auto connect = build_connect(client_id, cfg.username, cfg.password);
  if (!connect) return std::unexpected(connect.error());
  if (auto r = stream.write_all(*connect); !r)
    return fail("MQTT write CONNECT failed: ", r.error());
  if (auto r = stream.flush(); !r) return fail("MQTT flush CONNECT failed: ", r.error());

  std::array<std::uint8_t, 4> connack{};
  if (auto r = stream.read_exact(connack); !r) return fail("MQTT read CONNACK failed: ", r.error());
  if (auto r = parse_connack(connack); !r) return r;

  const auto publish = build_publish(cfg.topic, cfg.payload, cfg.retain);
  if (!publish) return std::unexpected(publish.error());
  if (auto r = stream.write_all(*publish); !r)
    return fail("MQTT write PUBLISH failed: ", r.error());

  // QoS 0 has no acknowledgement: once PUBLISH is written the switch is done, whatever
  // happens to the goodbye.
  constexpr std::array<std::uint8_t, 2> disconnect{0xE0, 0x00};
  (void)stream.write_all(disconnect);
  (void)stream.flush();
  return {};
}

}  // namespace

std::unique_ptr<byte_stream> plain_stream(int fd) { return std::make_unique<plain>(fd); }

outcome exchange(const config& cfg) {
  const auto resolved = blocking_io::resolve_all(cfg.host, cfg.port);
  if (!resolved) return fail("MQTT resolve failed: ", resolved.error());
  if (resolved->empty()) {
    return std::unexpected("MQTT broker not found: " + cfg.host + ":" + std::to_string(cfg.port));
  }
  auto socket = blocking_io::connect_any(*resolved, io_timeout);
  if (!socket) return fail("MQTT connect failed: ", socket.error());
  blocking_io::set_io_timeouts(socket->get(), io_timeout);

  if (!cfg.use_tls) {
    plain stream(socket->get());
    return converse(stream, cfg);
  }
  auto stream = tls_stream(socket->get(), cfg.host, cfg.ca_cert.value_or(""));
  if (!stream) return std::unexpected(stream.error());
  return converse(**stream, cfg);
}

}  // namespace velmor::light::mqtt
