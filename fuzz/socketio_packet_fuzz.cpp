// Untrusted WebSocket text frames through the Engine.IO and Socket.IO decoders; whatever decodes
// as an event must survive an encode/decode round trip of its argument.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/value.hpp>

#include "cloud/realtime/protocol.h"

namespace {

namespace json = boost::json;

// Equal up to the last bits of doubles: the JSON parser does not round every decimal exactly.
bool same(const json::value& a, const json::value& b) {
  if (a.is_double() && b.is_double()) {
    const double x = a.get_double(), y = b.get_double();
    return x == y || std::fabs(x - y) <= 1e-12 * std::fmax(std::fabs(x), std::fabs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &p = a.get_array(), &q = b.get_array();
    if (p.size() != q.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (!same(p[i], q[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto &p = a.get_object(), &q = b.get_object();
    if (p.size() != q.size()) return false;
    for (const auto& [k, v] : p) {
      const json::value* w = q.if_contains(k);
      if (w == nullptr || !same(v, *w)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace protocol = velmor::cloud::realtime::protocol;
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto engine = protocol::decode_engine(frame);
  if (!engine || engine->type != protocol::engine_type::message) return 0;
  auto packet = protocol::decode_socket(engine->data);
  if (!packet || packet->type != protocol::socket_type::event) return 0;
  const auto& args = packet->data->as_array();
  if (!args.front().is_string() || args.size() < 2) return 0;
  const std::string encoded = protocol::encode_event("/sync", args.front().get_string(), args[1]);
  auto again = protocol::decode_socket(std::string_view(encoded).substr(1));
  if (!again || again->type != protocol::socket_type::event || again->nsp != "/sync" ||
      !same(again->data->as_array().at(1), args[1])) {
    __builtin_trap();
  }
  return 0;
}
