/*
 * Turns the light configuration into checked MQTT settings, builds the packets a session sends and
 * judges the ones it receives, with no network access of its own. parse_config comes first, and
 * its result feeds the builders and judge_state_payload. The builders share the length and string
 * helpers and return an error when a length cannot be encoded. The prepare functions check the
 * configuration at once and return a job that owns it, and the blocking session starts when that
 * job runs.
 */
#include "host/light_drivers/mqtt.h"

#include <array>
#include <limits>
#include <random>

#include <boost/json/object.hpp>

#include "host/light_drivers/config_fields.h"
#include "host/light_drivers/tls.h"

namespace velmor::light::mqtt {
namespace {

// A string's length travels in two bytes, which sets this limit. put_string does not check it, so
// its callers must do so first.
constexpr std::size_t max_string = 65535;
// Four 7-bit groups: the largest remaining length MQTT can encode.
constexpr std::size_t max_remaining = 268'435'455;
constexpr const char* string_too_long = "MQTT string exceeds 65535 bytes";

// True, or a text of exactly "true" in any ASCII letter case.
bool flag_field(const boost::json::value& cfg, std::string_view key) {
  // A missing member, a non-object configuration or another type such as the number 1 counts as
  // false.
  const auto* object = cfg.if_object();
  if (object == nullptr) return false;
  const auto* member = object->if_contains(key);
  if (member == nullptr) return false;
  if (const auto* b = member->if_bool()) return *b;
  const auto* text = member->if_string();
  // The size test also keeps the loop below within the text, so "true " with a trailing blank is
  // false.
  if (text == nullptr || text->size() != 4) return false;
  constexpr std::string_view word = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = (*text)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// A payload that is blank after trimming counts as absent, so an empty payload cannot be
// configured here.
std::string payload_field(const boost::json::value& cfg, std::string_view key,
                          std::string_view fallback) {
  std::string value = trimmed_field(cfg, key);
  return value.empty() ? std::string(fallback) : value;
}

// Seven bits a byte, the lowest first; a set top bit says that another byte follows.
void put_remaining_length(bytes& out, std::size_t length) {
  // For 321 the loop writes 321 % 128 = 65 with the top bit set, 0xC1, and the remaining 2 goes
  // out below as 0x02. A length under 128 skips the loop and takes one byte, zero included.
  for (; length >= 128; length /= 128)
    out.push_back(static_cast<std::uint8_t>(length % 128 | 0x80));
  out.push_back(static_cast<std::uint8_t>(length));
}

void put_string(bytes& out, std::string_view text) {
  // The length goes high byte first: 300 bytes give 0x01 0x2C. Anything over 65535 would lose its
  // upper bits here.
  out.push_back(static_cast<std::uint8_t>(text.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(text.size() & 0xFF));
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

std::expected<config, std::string> parse_config(const boost::json::value& cfg, bool on) {
  const auto* object = cfg.if_object();
  const boost::json::value* broker = object ? object->if_contains("broker") : nullptr;
  // An empty broker text is used as it stands; `host` is only a fallback for a missing broker.
  std::string_view address = (broker != nullptr && broker->is_string())
                                 ? string_field(cfg, "broker")
                                 : string_field(cfg, "host");
  address = trim(address);
  if (address.empty()) return std::unexpected("MQTT broker host is required");

  config out;
  out.use_tls = address.starts_with("mqtts://") || address.starts_with("ssl://") ||
                address.starts_with("tls://") || flag_field(cfg, "use_tls");
  for (const std::string_view scheme : {"mqtts://", "mqtt://", "ssl://", "tls://", "tcp://"}) {
    if (address.starts_with(scheme)) {
      address.remove_prefix(scheme.size());
      break;
    }
  }
  // The scheme has to be gone by now, or its colon would be part of the text searched for a port.
  const auto split = split_address(address);
  if (!split) return std::unexpected("Invalid MQTT port: " + split.error());
  // A port written in the address wins over the separate "port" field.
  if (const auto written = split->port) {
    out.port = *written;
  } else {
    const std::uint64_t fallback = out.use_tls ? 8883 : 1883;
    const std::uint64_t port = parse_u64_field(cfg, "port", fallback);
    // The range is tested on the 64-bit value before narrowing. Without that, 70000 would silently
    // become port 4464; here it gives 8883 with TLS and 1883 without.
    out.port = static_cast<std::uint16_t>(port > 65535 ? fallback : port);
  }
  out.host = split->host;
  // Text that passed the first emptiness test can still leave no host, as a bare scheme does once
  // it is stripped.
  if (out.host.empty()) return std::unexpected("MQTT broker host is required");

  out.topic = trimmed_field(cfg, "topic");
  if (out.topic.empty()) return std::unexpected("MQTT topic is required");
  out.payload =
      on ? payload_field(cfg, "payload_on", "ON") : payload_field(cfg, "payload_off", "OFF");
  if (std::string user = trimmed_field(cfg, "username"); !user.empty())
    out.username = std::move(user);
  // Passwords may legitimately begin or end with blanks: taken exactly as typed.
  if (const auto pass = string_field(cfg, "password"); !pass.empty())
    out.password = std::string(pass);
  out.retain = flag_field(cfg, "retain");
  // The certificate matters only to a TLS session; without TLS the setting is not looked at.
  if (std::string pem = trimmed_field(cfg, "ca_cert"); out.use_tls && !pem.empty()) {
    if (auto checked = check_ca_pem(pem); !checked) return std::unexpected(checked.error());
    out.ca_cert = std::move(pem);
  }
  if (std::string state = trimmed_field(cfg, "state_topic"); !state.empty()) {
    out.state_topic = std::move(state);
    // The fallbacks nest: the state payload, then the switching payload, then "ON". A device that
    // reports with the same words it is switched with needs no extra settings. Both switching
    // payloads are read again here because out.payload holds just the requested one.
    out.state_on = payload_field(cfg, "state_payload_on", payload_field(cfg, "payload_on", "ON"));
    out.state_off =
        payload_field(cfg, "state_payload_off", payload_field(cfg, "payload_off", "OFF"));
  }
  return out;
}

std::string make_client_id() {
  constexpr std::string_view prefix = "velmorbilliard";
  constexpr std::string_view alphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  constexpr std::size_t length = 23;
  // Random rather than the clock: two tables switched in the same millisecond must not share an
  // id, or the broker drops the first session when the second one connects.
  std::random_device source;
  // Both bounds are inclusive, hence the size less one. The prefix takes 14 of the 23 characters,
  // which leaves nine random ones out of 62 symbols.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string id(prefix);
  while (id.size() < length) id.push_back(alphabet[pick(source)]);
  return id;
}

std::expected<bytes, std::string> build_connect(std::string_view client_id,
                                                const std::optional<std::string>& username,
                                                const std::optional<std::string>& password) {
  const bool with_user = username.has_value();
  // MQTT 3.1.1 forbids a password without a user name, so a lone password is left out of the
  // flags, the length and the body alike.
  const bool with_pass = with_user && password.has_value();
  if (client_id.size() > max_string || (with_user && username->size() > max_string) ||
      (with_pass && password->size() > max_string)) {
    return std::unexpected(string_too_long);
  }
  // The ten bytes are the protocol name with its length (6), the level, the flags and the
  // keep-alive (2). Two more hold the client id's length, so a 23-character id without credentials
  // gives 35. These sums must match what is appended below, or the broker would misread the
  // packet's end.
  std::size_t remaining = 10 + 2 + client_id.size();
  if (with_user) remaining += 2 + username->size();
  if (with_pass) remaining += 2 + password->size();

  bytes out;
  // Five spare bytes cover the packet type and the longest remaining length, which is four bytes.
  out.reserve(remaining + 5);
  out.push_back(0x10);
  put_remaining_length(out, remaining);
  put_string(out, "MQTT");
  out.push_back(0x04);  // protocol level: MQTT 3.1.1
  // Bit 0x80 announces a user name, 0x40 a password and 0x02 a clean session. The strings must
  // follow in the order client id, user name, password.
  out.push_back(with_pass ? 0xC2 : with_user ? 0x82 : 0x02);
  out.push_back(0x00);
  out.push_back(0x1E);  // keep-alive 30 s; the session ends long before it matters
  put_string(out, client_id);
  if (with_user) put_string(out, *username);
  if (with_pass) put_string(out, *password);
  return out;
}

std::expected<bytes, std::string> build_publish(std::string_view topic, std::string_view payload,
                                                bool retain) {
  if (topic.size() > max_string) return std::unexpected(string_too_long);
  const std::size_t remaining = 2 + topic.size() + payload.size();
  // The limit covers topic and payload together: a 10-byte topic leaves 268435443 bytes for the
  // payload. Testing the payload alone as well catches a size so large that the sum would wrap.
  if (payload.size() > max_remaining || remaining > max_remaining) {
    return std::unexpected("MQTT payload exceeds 268435455 bytes");
  }
  bytes out;
  out.reserve(remaining + 5);
  // The low bit is the retain flag, which asks the broker to keep the message for later
  // subscribers.
  out.push_back(retain ? 0x31 : 0x30);
  put_remaining_length(out, remaining);
  put_string(out, topic);
  // The payload has no length prefix; the receiver takes whatever remains after the topic.
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

outcome parse_connack(std::span<const std::uint8_t> reply) {
  // The fixed header is checked before the return code in the last byte is trusted to mean
  // anything.
  if (reply.size() != 4 || reply[0] != 0x20 || reply[1] != 0x02) {
    return std::unexpected("MQTT: invalid CONNACK packet from broker");
  }
  switch (reply[3]) {
    case 0:
      return {};  // byte 2 (session present) does not matter for a clean session
    case 1:
      return std::unexpected("MQTT: unacceptable protocol version");
    case 2:
      return std::unexpected("MQTT: client identifier rejected");
    case 3:
      return std::unexpected("MQTT: broker unavailable");
    case 4:
      return std::unexpected("MQTT: bad username or password");
    case 5:
      return std::unexpected("MQTT: not authorized");
    default:
      return std::unexpected("MQTT: connection refused (code " + std::to_string(reply[3]) + ")");
  }
}

std::expected<bytes, std::string> build_subscribe(std::string_view topic, std::uint16_t packet_id) {
  if (topic.empty()) return std::unexpected(std::string("MQTT topic is required"));
  if (topic.size() > max_string) return std::unexpected(string_too_long);
  bytes out;
  out.push_back(0x82);  // SUBSCRIBE; its reserved flags are 0010
  // Counted are the packet id, the topic's length, the topic and one QoS byte. With the topic
  // capped above, the sum stays far below the encoding's limit.
  put_remaining_length(out, 2 + 2 + topic.size() + 1);
  out.push_back(static_cast<std::uint8_t>(packet_id >> 8));
  out.push_back(static_cast<std::uint8_t>(packet_id & 0xFF));
  put_string(out, topic);
  out.push_back(0x00);  // QoS 0
  return out;
}

std::expected<std::optional<std::pair<std::size_t, std::size_t>>, std::string>
decode_remaining_length(std::span<const std::uint8_t> data) {
  std::size_t value = 0;
  std::size_t scale = 1;
  for (std::size_t i = 0; i < 4; ++i) {
    // Running out of bytes is not an error: the caller reads one more and tries again.
    if (i >= data.size()) return std::nullopt;
    // Each byte adds seven bits, lowest group first: 0xC1 0x02 gives 65 + 2 * 128 = 321, with two
    // bytes used.
    value += (data[i] & 0x7F) * scale;
    if ((data[i] & 0x80) == 0) return std::pair{value, i + 1};
    scale *= 128;
  }
  return std::unexpected(std::string("MQTT: malformed remaining length from broker"));
}

outcome parse_suback(std::span<const std::uint8_t> body, std::uint16_t packet_id) {
  // Two bytes of packet id and one return code, since build_subscribe asks for a single topic
  // filter.
  if (body.size() != 3) return std::unexpected("MQTT: invalid SUBACK packet from broker");
  if (static_cast<std::uint16_t>((body[0] << 8) | body[1]) != packet_id) {
    return std::unexpected("MQTT: SUBACK for another subscription");
  }
  // The refusal code must be tested before the range check below, which would otherwise report it
  // as a malformed packet.
  if (body[2] == 0x80) return std::unexpected("MQTT: subscription to the state topic refused");
  if (body[2] > 2) return std::unexpected("MQTT: invalid SUBACK packet from broker");
  return {};
}

std::expected<publish_packet, std::string> parse_publish(std::uint8_t flags,
                                                         std::span<const std::uint8_t> body) {
  constexpr const char* malformed = "MQTT: malformed PUBLISH packet from broker";
  const unsigned qos = (flags >> 1) & 0x03;
  if (qos == 3 || body.size() < 2) return std::unexpected(malformed);
  const std::size_t topic_length = (static_cast<std::size_t>(body[0]) << 8) | body[1];
  // For the body 00 01 'a' 'O' 'N' at QoS 0 the topic is "a" and the payload starts at 3. At QoS 1
  // the last two bytes are the packet id, and the payload is empty.
  const std::size_t payload_at = 2 + topic_length + (qos > 0 ? 2 : 0);
  // This check must precede the copies below, which would otherwise run past the body when the
  // stated topic length is too large. Equality is allowed and means an empty payload.
  if (payload_at > body.size()) return std::unexpected(malformed);
  publish_packet out;
  out.topic.assign(body.begin() + 2, body.begin() + 2 + static_cast<std::ptrdiff_t>(topic_length));
  out.payload.assign(body.begin() + static_cast<std::ptrdiff_t>(payload_at), body.end());
  return out;
}

reading judge_state_payload(const config& cfg, std::string_view payload) {
  const auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
      };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  };
  const auto text = trim(payload);
  // The on text is compared first, so it wins if both states are configured with the same text.
  if (same(text, cfg.state_on)) return light_state::on;
  if (same(text, cfg.state_off)) return light_state::off;
  // The payload comes from outside and ends up in an error message, so it is cut to 64 bytes and
  // control characters become question marks.
  std::string shown(text.substr(0, 64));
  for (auto& c : shown) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // replaced too.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return std::unexpected("MQTT: unrecognised state \"" + shown + "\"");
}

prepared_job<outcome> prepare_toggle(const boost::json::value& cfg, bool on) {
  auto parsed = parse_config(cfg, on);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // The job owns its configuration, so it does not depend on the JSON value still existing when it
  // runs.
  return [c = std::move(*parsed)] { return exchange(c); };
}

prepared_job<reading> prepare_read(const boost::json::value& cfg) {
  // The requested state affects just the switching payload, which reading back does not use. The
  // other checks still apply, so a missing command topic fails a read as well.
  auto parsed = parse_config(cfg, false);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!parsed->state_topic) return nothing_to_read();
  return [c = std::move(*parsed)] { return read_exchange(c); };
}

outcome toggle(const boost::json::value& cfg, bool on) { return run_here(prepare_toggle(cfg, on)); }

reading read(const boost::json::value& cfg) { return run_here(prepare_read(cfg)); }

}  // namespace velmor::light::mqtt
