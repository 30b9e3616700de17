// Engine.IO 4 and Socket.IO 5 text packets: pure decoding and encoding, no I/O.
//
// Every decoder takes untrusted bytes from the network and answers either a packet or a reason
// why the text is not one; none of them throws or reads past the input.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace velmor::cloud::realtime::protocol {

// One Engine.IO packet as it travels in one WebSocket text frame.
enum class engine_type : char {
  open = '0',
  close = '1',
  ping = '2',
  pong = '3',
  message = '4',
  upgrade = '5',
  noop = '6',
};

struct engine_packet {
  engine_type type;
  std::string_view data;  // the rest of the frame, a view into the input
};

std::expected<engine_packet, std::string> decode_engine(std::string_view frame);

// One Socket.IO packet, carried in an Engine.IO "message".
enum class socket_type : std::uint8_t {
  connect = 0,
  disconnect = 1,
  event = 2,
  ack = 3,
  connect_error = 4,
  binary_event = 5,
  binary_ack = 6,
};

struct socket_packet {
  socket_type type;
  std::string nsp{"/"};
  std::optional<std::uint64_t> ack_id;
  std::optional<boost::json::value> data;
};

// Checks what each type may carry: CONNECT an object or nothing, DISCONNECT nothing, EVENT a
// non-empty array led by the event name, ACK an array, CONNECT_ERROR an object or a text.
// Binary packets are refused: this server never asks for attachments.
std::expected<socket_packet, std::string> decode_socket(std::string_view text);

// Frames the server sends, each a complete WebSocket text message.
std::string encode_open(std::string_view sid, std::chrono::milliseconds ping_interval,
                        std::chrono::milliseconds ping_timeout, std::size_t max_payload);
std::string encode_ping();
std::string encode_connect(std::string_view nsp, std::string_view sid);
std::string encode_connect_error(std::string_view nsp, std::string_view message);
std::string encode_disconnect(std::string_view nsp);
std::string encode_event(std::string_view nsp, std::string_view name,
                         const boost::json::value& arg);

// A fresh random id (Engine.IO session or Socket.IO socket), 20 base64url characters.
std::string random_id();

}  // namespace velmor::cloud::realtime::protocol
