#include "host/light_drivers/mqtt.h"

#include <array>
#include <limits>
#include <random>

#include <boost/json/object.hpp>

#include "host/light_drivers/helpers.h"
#include "host/light_drivers/tls.h"

namespace velmor::light::mqtt {
namespace {

constexpr std::size_t max_string = 65535;
// Four 7-bit groups: the largest remaining length MQTT can encode.
constexpr std::size_t max_remaining = 268'435'455;
constexpr const char* string_too_long = "MQTT string exceeds 65535 bytes";

// True, or a text of exactly "true" in any ASCII letter case.
bool flag_field(const boost::json::value& cfg, std::string_view key) {
  const auto* object = cfg.if_object();
  if (object == nullptr) return false;
  const auto* member = object->if_contains(key);
  if (member == nullptr) return false;
  if (const auto* b = member->if_bool()) return *b;
  const auto* text = member->if_string();
  if (text == nullptr || text->size() != 4) return false;
  constexpr std::string_view word = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = (*text)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// A bracketed IPv6 literal ("[::1]") names the address inside the brackets.
std::string strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

std::string payload_field(const boost::json::value& cfg, std::string_view key,
                          std::string_view fallback) {
  std::string value = trimmed_field(cfg, key);
  return value.empty() ? std::string(fallback) : value;
}

// Seven bits a byte, the lowest first; a set top bit says that another byte follows.
void put_remaining_length(bytes& out, std::size_t length) {
  for (; length >= 128; length /= 128)
    out.push_back(static_cast<std::uint8_t>(length % 128 | 0x80));
  out.push_back(static_cast<std::uint8_t>(length));
}

void put_string(bytes& out, std::string_view text) {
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
  while (address.ends_with('/')) address.remove_suffix(1);

  std::string_view host = address;
  if (const auto colon = address.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port_text = address.substr(colon + 1);
    const auto port = address_port(port_text);
    if (!port) return std::unexpected("Invalid MQTT port: " + std::string(port_text));
    out.port = *port;
    host = trim(address.substr(0, colon));
  } else {
    const std::uint64_t fallback = out.use_tls ? 8883 : 1883;
    const std::uint64_t port = parse_u64_field(cfg, "port", fallback);
    out.port = static_cast<std::uint16_t>(port > 65535 ? fallback : port);
  }
  out.host = strip_brackets(host);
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
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string id(prefix);
  while (id.size() < length) id.push_back(alphabet[pick(source)]);
  return id;
}

std::expected<bytes, std::string> build_connect(std::string_view client_id,
                                                const std::optional<std::string>& username,
                                                const std::optional<std::string>& password) {
  const bool with_user = username.has_value();
  const bool with_pass = with_user && password.has_value();
  if (client_id.size() > max_string || (with_user && username->size() > max_string) ||
      (with_pass && password->size() > max_string)) {
    return std::unexpected(string_too_long);
  }
  std::size_t remaining = 10 + 2 + client_id.size();
  if (with_user) remaining += 2 + username->size();
  if (with_pass) remaining += 2 + password->size();

  bytes out;
  out.reserve(remaining + 5);
  out.push_back(0x10);
  put_remaining_length(out, remaining);
  put_string(out, "MQTT");
  out.push_back(0x04);  // protocol level: MQTT 3.1.1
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
  if (payload.size() > max_remaining || remaining > max_remaining) {
    return std::unexpected("MQTT payload exceeds 268435455 bytes");
  }
  bytes out;
  out.reserve(remaining + 5);
  out.push_back(retain ? 0x31 : 0x30);
  put_remaining_length(out, remaining);
  put_string(out, topic);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

outcome parse_connack(std::span<const std::uint8_t> reply) {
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

outcome toggle(const boost::json::value& cfg, bool on) {
  auto parsed = parse_config(cfg, on);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return exchange(*parsed);
}

}  // namespace velmor::light::mqtt
