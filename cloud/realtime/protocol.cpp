/*
 * Translates between text frames and packets in two layers. decode_engine strips the Engine.IO
 * type character, and the session passes the rest of a message packet to decode_socket, which
 * reads type, namespace, acknowledgement id and JSON payload in that order. The encoders write the
 * leading type digits themselves, so their result goes out as it stands. The only state kept
 * between calls is the atomic fallback counter in random_id.
 */
#include "cloud/realtime/protocol.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>

#include <openssl/rand.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace velmor::cloud::realtime::protocol {

namespace json = boost::json;

std::expected<engine_packet, std::string> decode_engine(std::string_view frame) {
  if (frame.empty()) return std::unexpected("empty packet");
  char c = frame.front();
  if (c < '0' || c > '6') return std::unexpected("unknown packet type");
  // The enumerators are the characters themselves, so the checked character casts directly.
  // "2probe" gives a ping with data "probe", valid only while the caller's buffer is.
  return engine_packet{static_cast<engine_type>(c), frame.substr(1)};
}

namespace {

// The parser turns numbers beyond double range into infinities, which JSON cannot carry back out.
bool has_non_finite(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_:
      return !std::isfinite(v.get_double());
    case json::kind::array:
      for (const auto& e : v.get_array()) {
        if (has_non_finite(e)) return true;
      }
      return false;
    case json::kind::object:
      for (const auto& [_, e] : v.get_object()) {
        if (has_non_finite(e)) return true;
      }
      return false;
    default:
      return false;
  }
}

// Written as null, as a JavaScript peer would write them.
void null_non_finite(json::value& v) {
  switch (v.kind()) {
    case json::kind::double_:
      if (!std::isfinite(v.get_double())) v = nullptr;
      break;
    case json::kind::array:
      for (auto& e : v.get_array()) null_non_finite(e);
      break;
    case json::kind::object:
      for (auto& [_, e] : v.get_object()) null_non_finite(e);
      break;
    default:
      break;
  }
}

// The session's on_event takes the array and its first element without checking, relying on the
// event case here. That first element may be a number, so the name still needs a type test there.
bool payload_fits(socket_type type, const std::optional<json::value>& data) {
  switch (type) {
    case socket_type::connect:
      return !data || data->is_object();
    case socket_type::disconnect:
      return !data;
    case socket_type::connect_error:
      return data && (data->is_object() || data->is_string());
    case socket_type::event:
      if (!data || !data->is_array()) return false;
      {
        const json::array& a = data->get_array();
        return !a.empty() && (a.front().is_string() || a.front().is_number());
      }
    case socket_type::ack:
      return data && data->is_array();
    default:
      return false;
  }
}

}  // namespace

std::expected<socket_packet, std::string> decode_socket(std::string_view text) {
  if (text.empty()) return std::unexpected("empty packet");
  char c = text.front();
  if (c < '0' || c > '6') return std::unexpected("unknown packet type");
  // These enumerators are numbers, not characters, hence the subtraction.
  socket_packet p{static_cast<socket_type>(c - '0'), "/", std::nullopt, std::nullopt};
  if (p.type == socket_type::binary_event || p.type == socket_type::binary_ack) {
    return std::unexpected("binary packets are not accepted");
  }
  std::string_view rest = text.substr(1);

  // An optional namespace runs from "/" to the next "," (or to the end).
  if (!rest.empty() && rest.front() == '/') {
    // In `2/sync,["a"]` the namespace is "/sync" and `["a"]` remains; in `1/sync` there is no
    // comma, so the whole rest is the namespace and no payload is left.
    std::size_t comma = rest.find(',');
    if (comma == std::string_view::npos) {
      p.nsp.assign(rest);
      rest = {};
    } else {
      p.nsp.assign(rest.substr(0, comma));
      rest.remove_prefix(comma + 1);
    }
  }

  // An optional acknowledgement id: decimal digits before the payload.
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // Leading digits are taken as the id, never as a payload: `212["a"]` is an event with id 12,
  // while `25` is an event with id 5 and no data, refused below. An id too large for 64 bits makes
  // from_chars report an error.
  if (digits > 0) {
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, id);
    if (ec != std::errc{} || end != rest.data() + digits)
      return std::unexpected("bad acknowledgement id");
    p.ack_id = id;
    rest.remove_prefix(digits);
  }

  if (!rest.empty()) {
    boost::system::error_code ec;
    json::parse_options opts;
    // Also bounds the recursion of has_non_finite over received values; deeper nesting is reported
    // as a parse error.
    opts.max_depth = 64;
    json::value v = json::parse(rest, ec, {}, opts);
    if (ec) return std::unexpected("payload is not JSON");
    if (has_non_finite(v)) return std::unexpected("number out of range");
    p.data = std::move(v);
  }
  // Runs even when no payload was present, because a bare CONNECT or DISCONNECT is valid but a
  // bare EVENT is not.
  if (!payload_fits(p.type, p.data)) return std::unexpected("invalid payload");
  return p;
}

namespace {

// "/" is written as nothing; any other namespace is followed by ",".
void append_nsp(std::string& out, std::string_view nsp) {
  if (nsp.empty() || nsp == "/") return;
  out.append(nsp);
  out.push_back(',');
}

}  // namespace

std::string encode_open(std::string_view sid, std::chrono::milliseconds ping_interval,
                        std::chrono::milliseconds ping_timeout, std::size_t max_payload) {
  json::object o;
  // An empty "upgrades" list offers the client no other transport, and both times are written in
  // milliseconds.
  o["sid"] = sid;
  o["upgrades"] = json::array{};
  o["pingInterval"] = ping_interval.count();
  o["pingTimeout"] = ping_timeout.count();
  o["maxPayload"] = max_payload;
  return "0" + json::serialize(o);
}

std::string encode_ping() { return "2"; }

std::string encode_connect(std::string_view nsp, std::string_view sid) {
  // The first digit is the Engine.IO message type, the second the Socket.IO type, as in the
  // encoders below. Namespace "/sync" and sid "abc" give `40/sync,{"sid":"abc"}`.
  std::string out = "40";
  append_nsp(out, nsp);
  json::object o;
  o["sid"] = sid;
  out += json::serialize(o);
  return out;
}

std::string encode_connect_error(std::string_view nsp, std::string_view message) {
  std::string out = "44";
  append_nsp(out, nsp);
  json::object o;
  o["message"] = message;
  out += json::serialize(o);
  return out;
}

std::string encode_disconnect(std::string_view nsp) {
  // For "/sync" the result is `41/sync,`: the comma stays although no payload follows, and
  // decode_socket accepts that form too.
  std::string out = "41";
  append_nsp(out, nsp);
  return out;
}

std::string encode_event(std::string_view nsp, std::string_view name, const json::value& arg) {
  std::string out = "42";
  append_nsp(out, nsp);
  json::array a;
  a.emplace_back(name);
  a.push_back(arg);
  // Works on the copy held by the array, so the caller's value keeps its numbers.
  if (has_non_finite(a.back())) null_non_finite(a.back());
  out += json::serialize(a);
  return out;
}

std::string random_id() {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::array<unsigned char, 20> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The id only tells connections apart; it is never a credential.
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t n = ++counter;
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<unsigned char>(n >> (i % 8 * 8));
  }
  std::string id;
  id.reserve(bytes.size());
  // 256 is a multiple of 64, so keeping the low six bits of a random byte favours no character.
  for (unsigned char b : bytes) id.push_back(alphabet[b & 63]);
  return id;
}

}  // namespace velmor::cloud::realtime::protocol
