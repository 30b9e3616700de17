/*
 * Runs blocking MQTT sessions over a byte stream that is either plain TCP or TLS. Both entry
 * points connect, open the session with CONNECT and CONNACK, and then either publish the switching
 * payload or subscribe and wait for a state message. The packet bytes come from the pure builders
 * and parsers, while this code decides the order of writes, flushes and reads. The socket is owned
 * by the entry point and must outlive the stream that uses its descriptor.
 */
#include <array>
#include <chrono>
#include <vector>

#include "host/light_drivers/blocking_io.h"
#include "host/light_drivers/config_fields.h"
#include "host/light_drivers/mqtt.h"
#include "host/light_drivers/mqtt_stream.h"

namespace velmor::light::mqtt {
namespace {

// The time-out message in ask_state spells out its 5 seconds, so the two must change together.
constexpr std::chrono::seconds io_timeout{5};

// Borrows the descriptor and does not close it. Writes go straight to the socket, so flush has
// nothing to push out.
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

outcome open_session(byte_stream& stream, const config& cfg);

// CONNECT, CONNACK, PUBLISH, DISCONNECT over an open stream.
outcome converse(byte_stream& stream, const config& cfg) {
  if (auto r = open_session(stream, cfg); !r) return r;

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

// CONNECT and CONNACK: the start of every session.
outcome open_session(byte_stream& stream, const config& cfg) {
  // A fresh id for each session keeps simultaneous sessions from displacing one another at the
  // broker.
  const std::string client_id = make_client_id();
  const auto connect = build_connect(client_id, cfg.username, cfg.password);
  if (!connect) return std::unexpected(connect.error());
  if (auto r = stream.write_all(*connect); !r)
    return fail("MQTT write CONNECT failed: ", r.error());
  // The broker answers only once it has CONNECT, so bytes held back in a buffering stream would
  // leave the read below waiting until it times out.
  if (auto r = stream.flush(); !r) return fail("MQTT flush CONNECT failed: ", r.error());
  std::array<std::uint8_t, 4> connack{};
  if (auto r = stream.read_exact(connack); !r) return fail("MQTT read CONNACK failed: ", r.error());
  return parse_connack(connack);
}

// The header keeps the whole first byte, with the type in the high four bits and the flags in the
// low four. The body excludes the length bytes.
struct packet {
  std::uint8_t header = 0;
  std::vector<std::uint8_t> body;
};

// One whole packet from the broker; a state message longer than this is no light's state.
std::expected<packet, std::string> read_packet(byte_stream& stream) {
  constexpr std::size_t largest = std::size_t{64} * 1024;
  packet out;
  std::array<std::uint8_t, 1> first{};
  if (auto r = stream.read_exact(first); !r) return std::unexpected(r.error());
  out.header = first[0];
  std::vector<std::uint8_t> length_bytes;
  // The first pass decodes nothing and so reads a byte. Going one byte at a time avoids consuming
  // part of the body, and the decoder's error after four continued bytes ends the loop.
  for (;;) {
    auto decoded = decode_remaining_length(length_bytes);
    if (!decoded) return std::unexpected(decoded.error());
    if (const auto length = *decoded) {
      // Checked before the resize, so a length announced by the broker cannot demand a huge
      // allocation: 65536 bytes pass, 65537 do not.
      if (length->first > largest) {
        return std::unexpected(std::string("MQTT: packet from broker too large"));
      }
      out.body.resize(length->first);
      break;
    }
    std::array<std::uint8_t, 1> next{};
    if (auto r = stream.read_exact(next); !r) return std::unexpected(r.error());
    length_bytes.push_back(next[0]);
  }
  if (!out.body.empty()) {
    if (auto r = stream.read_exact(out.body); !r) return std::unexpected(r.error());
  }
  return out;
}

// SUBSCRIBE to the state topic, then the first PUBLISH: the retained state when the device
// keeps one, else its next report within the read time-out.
reading ask_state(byte_stream& stream, const config& cfg) {
  // MQTT requires a non-zero id here. A constant is enough because the session sends one
  // SUBSCRIBE.
  constexpr std::uint16_t packet_id = 1;
  const std::string topic = cfg.state_topic.value_or("");
  if (auto r = open_session(stream, cfg); !r) return std::unexpected(r.error());
  const auto subscribe = build_subscribe(topic, packet_id);
  if (!subscribe) return std::unexpected(subscribe.error());
  if (auto r = stream.write_all(*subscribe); !r)
    return std::unexpected("MQTT write SUBSCRIBE failed: " + r.error());
  if (auto r = stream.flush(); !r)
    return std::unexpected("MQTT flush SUBSCRIBE failed: " + r.error());

  // A placeholder: every way out of the loop below assigns the real result first.
  reading result = std::unexpected(std::string());
  for (;;) {
    auto got = read_packet(stream);
    if (!got) {
      // This relies on the exact error text "timed out" from the stream. If that wording changed,
      // a silent device would be reported as a read failure.
      result = std::unexpected(got.error() == "timed out"
                                   ? "MQTT: no state on " + topic + " within 5 seconds"
                                   : "MQTT read failed: " + got.error());
      break;
    }
    // A header of 0x31 splits into type 3 and flags 1, a retained PUBLISH.
    const std::uint8_t type = got->header >> 4;
    // A granted subscription carries no state, so the loop reads on. MQTT lets the broker send a
    // matching PUBLISH before the SUBACK, and the loop accepts that order too.
    if (type == 9) {  // SUBACK
      if (auto r = parse_suback(got->body, packet_id); !r) {
        result = std::unexpected(r.error());
        break;
      }
      continue;
    }
    if (type == 3) {  // PUBLISH
      auto message = parse_publish(got->header & 0x0F, got->body);
      if (!message) {
        result = std::unexpected(message.error());
        break;
      }
      // The first message settles the answer, even when its payload is unrecognised and the result
      // is an error.
      result = judge_state_payload(cfg, message->payload);
      break;
    }
    // Anything else (a PINGRESP, say) is not what was asked for and is passed over.
  }
  // Both success and failure in the loop arrive here. The result is already settled, so errors
  // from the goodbye are ignored.
  constexpr std::array<std::uint8_t, 2> disconnect{0xE0, 0x00};
  (void)stream.write_all(disconnect);
  (void)stream.flush();
  return result;
}

// The connected stream, plain or TLS, for one session.
std::expected<std::unique_ptr<byte_stream>, std::string> open_stream(blocking_io::unique_fd& socket,
                                                                     const config& cfg) {
  auto connected = blocking_io::connect_device(cfg.host, cfg.port, io_timeout,
                                               {.resolve_failed = "MQTT resolve failed: ",
                                                .not_found = "MQTT broker not found: ",
                                                .connect_failed = "MQTT connect failed: "});
  if (!connected) return std::unexpected(std::move(connected.error()));
  // Ownership moves to the caller's socket before the stream gets the raw descriptor; a local
  // owner would close it on return.
  socket = std::move(*connected);
  if (!cfg.use_tls) return plain_stream(socket.get());
  return tls_stream(socket.get(), cfg.host, cfg.ca_cert.value_or(""));
}

}  // namespace

std::unique_ptr<byte_stream> plain_stream(int fd) { return std::make_unique<plain>(fd); }

outcome exchange(const config& cfg) {
  // Declared before the stream so that it is destroyed after it, which keeps the descriptor open
  // while the stream is torn down.
  blocking_io::unique_fd socket;
  auto stream = open_stream(socket, cfg);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return converse(**stream, cfg);
}

reading read_exchange(const config& cfg) {
  blocking_io::unique_fd socket;
  auto stream = open_stream(socket, cfg);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return ask_state(**stream, cfg);
}

}  // namespace velmor::light::mqtt
