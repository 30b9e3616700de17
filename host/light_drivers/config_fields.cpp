#include "host/light_drivers/config_fields.h"

#include <array>
#include <chrono>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace velmor::light {
namespace {

// UTF-8 encodings of the characters with the Unicode White_Space property beyond ASCII.
constexpr std::array<std::string_view, 19> wide_spaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white-space character at the start (front) or end (back) of text, or 0.
std::size_t space_at_front(std::string_view text) {
  if (text.empty()) return 0;
  if (ascii_space(text.front())) return 1;
  for (const auto ws : wide_spaces) {
    if (text.starts_with(ws)) return ws.size();
  }
  return 0;
}

std::size_t space_at_back(std::string_view text) {
  if (text.empty()) return 0;
  if (ascii_space(text.back())) return 1;
  for (const auto ws : wide_spaces) {
    if (text.ends_with(ws)) return ws.size();
  }
  return 0;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string_view trim(std::string_view text) {
  while (const auto n = space_at_front(text)) text.remove_prefix(n);
  while (const auto n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

std::string_view string_field(const boost::json::value& config, std::string_view key) {
  const auto* object = config.if_object();
  if (object == nullptr) return {};
  const auto* member = object->if_contains(key);
  if (member == nullptr) return {};
  const auto* text = member->if_string();
  if (text == nullptr) return {};
  return {text->data(), text->size()};
}

std::string trimmed_field(const boost::json::value& config, std::string_view key) {
  return std::string(trim(string_field(config, key)));
}

std::uint64_t parse_u64_field(const boost::json::value& config, std::string_view key,
                              std::uint64_t fallback) {
  const auto* object = config.if_object();
  if (object == nullptr) return fallback;
  const auto* member = object->if_contains(key);
  if (member == nullptr) return fallback;
  // The JSON reader keeps integers written without fraction or exponent as integers; 7.0 or
  // 1e2 arrive as doubles and are refused here.
  if (const auto* u = member->if_uint64()) return *u;
  if (const auto* i = member->if_int64())
    return *i >= 0 ? static_cast<std::uint64_t>(*i) : fallback;
  const auto* text = member->if_string();
  if (text == nullptr) return fallback;
  auto digits = trim(std::string_view(text->data(), text->size()));
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return fallback;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return fallback;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return fallback;
    value = value * 10 + digit;
  }
  return value;
}

std::string render_template(std::string_view tmpl, std::uint64_t channel, bool on) {
  std::string out(tmpl);
  const auto number = std::to_string(channel);
  replace_all(out, "{pin}", number);
  replace_all(out, "{channel}", number);
  replace_all(out, "{state}", on ? "1" : "0");
  replace_all(out, "{on_off}", on ? "on" : "off");
  replace_all(out, "{ON_OFF}", on ? "ON" : "OFF");
  replace_all(out, "{bool}", on ? "true" : "false");
  return out;
}

std::string unix_ms() {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return "0";
  return std::to_string(duration_cast<milliseconds>(since_epoch).count());
}

std::optional<std::uint16_t> address_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::expected<device_address, std::string> split_address(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  device_address out;
  std::string_view host = address;
  if (const auto colon = address.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port_text = address.substr(colon + 1);
    const auto port = address_port(port_text);
    if (!port) return std::unexpected(std::string(port_text));
    out.port = *port;
    host = trim(address.substr(0, colon));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);  // bracketed IPv6 literal
  }
  out.host = std::string(host);
  return out;
}

std::string unescape_command(std::string_view text, bool hex) {
  const auto hex_value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      if (next == 'r' || next == 'n') {
        out.push_back(next == 'r' ? '\r' : '\n');
        ++i;
        continue;
      }
      if (hex && next == 'x' && i + 3 < text.size() && hex_value(text[i + 2]) >= 0 &&
          hex_value(text[i + 3]) >= 0) {
        out.push_back(static_cast<char>(hex_value(text[i + 2]) * 16 + hex_value(text[i + 3])));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace velmor::light
