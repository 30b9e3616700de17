/*
 * Splits an absolute URL into the pieces an HTTP request needs: TLS flag, host, port, Host header,
 * target and optional Basic credentials. parse_url cuts the text from the outside in, by scheme,
 * fragment, authority, user info and then port, and works on views into the caller's text until
 * the results are copied into url_parts. The helpers decode the credentials, escape the target and
 * check host bytes. Errors leave through invalid, which gives them a common prefix.
 */
#include "host/light_drivers/http_url.h"

#include <openssl/evp.h>

#include <algorithm>

namespace velmor::light::http {
namespace {

std::unexpected<std::string> invalid(std::string_view why) {
  return std::unexpected("Invalid URL: " + std::string(why));
}

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
  });
}

// Returns -1 for a character that is not a hex digit, which percent_decode uses to recognise a
// broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes complete escapes only: "%3A" gives 3 * 16 + 10 = 58, a colon, while "%zz" or a cut-off
// "%4" stays as typed.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own increment passes the percent sign.
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Bytes a request target may not carry literally.
bool needs_encoding(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '`':
    case '{':
    case '}':
    case '|':
    case '\\':
    case '^':
      return true;
    default:
      return false;
  }
}

// The percent sign is not among the encoded bytes, so "%20" is not turned into "%2520". A space
// (0x20) becomes "%20", and each byte of a UTF-8 character is escaped separately.
std::string encode_target(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, a byte above 0x7F would be negative and would index outside digits
    // after the shift.
    const auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c)) {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string base64(std::string_view raw) {
  // Every started group of three bytes takes four characters, and EVP_EncodeBlock adds a
  // terminating NUL. Four bytes need 4 * 2 + 1 = 9; the call returns 8 and the resize drops the
  // NUL.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

bool valid_host_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7F) return false;
  return std::string_view("/?#@[]\\<>^|%\"`{}").find(c) == std::string_view::npos;
}

}  // namespace

std::expected<url_parts, std::string> parse_url(std::string_view url) {
  url_parts parts;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return invalid("missing scheme");
  const auto scheme = url.substr(0, scheme_end);
  if (iequals(scheme, "https")) {
    parts.tls = true;
    parts.port = 443;
  } else if (!iequals(scheme, "http")) {
    return invalid("unsupported scheme " + std::string(scheme));
  }
  auto rest = url.substr(scheme_end + 3);
  // The fragment goes first, so a slash, question mark or at sign after the hash cannot affect the
  // split below.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto authority_end = rest.find_first_of("/?");
  auto authority = rest.substr(0, authority_end);
  const auto path_and_query =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  // The last at sign separates the user info, so a password may contain one. Searching inside the
  // authority keeps an at sign in the path from being mistaken for it.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // Basic credentials encode the raw bytes, so escapes are undone first: "%40" in a password is
    // sent as an at sign.
    parts.basic_auth = "Basic " + base64(percent_decode(userinfo));
  }

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  // An IPv6 literal contains colons itself, so its port is looked for only after the closing
  // bracket.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid("unterminated IPv6 address");
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid("invalid host");
      has_port = true;
      port_text = after.substr(1);
    }
    if (host.empty() ||
        host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return invalid("invalid IPv6 address");
    }
  } else {
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    if (!std::ranges::all_of(host, valid_host_byte)) return invalid("invalid host");
  }
  if (host.empty()) return invalid("empty host");

  // "host:" with nothing after the colon keeps the scheme's default port.
  if (has_port && !port_text.empty()) {
    // At most five digits get through, so std::stoul cannot throw; the largest value, 99999, is
    // caught by the range check.
    if (port_text.size() > 5 ||
        port_text.find_first_not_of("0123456789") != std::string_view::npos) {
      return invalid("invalid port");
    }
    const auto value = std::stoul(std::string(port_text));
    if (value > 65535) return invalid("invalid port");
    parts.port = static_cast<std::uint16_t>(value);
  }

  parts.host = std::string(host);
  // The user info is already gone from authority, so a leading bracket here means an IPv6 literal,
  // which needs its brackets back in the header.
  parts.host_header = authority.starts_with('[') ? "[" + parts.host + "]" : parts.host;
  // The default depends on the scheme: https with port 443 gives "host", http with port 443 gives
  // "host:443".
  if (parts.port != (parts.tls ? 443 : 80)) parts.host_header += ":" + std::to_string(parts.port);

  parts.target = encode_target(path_and_query);
  // A target must start with a slash: an empty one becomes "/" and "?a=1" becomes "/?a=1".
  if (parts.target.empty() || parts.target.front() == '?') parts.target.insert(0, "/");
  return parts;
}

}  // namespace velmor::light::http
