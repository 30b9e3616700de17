// Engine.IO / Socket.IO packet codec and the handshake rules, without any network.
#include <gtest/gtest.h>

#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "cloud/realtime/handshake.h"
#include "cloud/realtime/protocol.h"

namespace {

using namespace velmor::cloud::realtime;
namespace json = boost::json;
namespace http = boost::beast::http;

// Checks the packet codec and the handshake rules as plain function calls, with tables of input
// and expected outcome. A frame is decoded in two layers: decode_engine takes off the first
// character as the engine type, and decode_socket reads the rest as type, namespace,
// acknowledgement id and JSON. Encoders are compared with exact text, or sent back through both
// decoders where the payload matters. The handshake tests start from a complete upgrade request
// and change one aspect at a time.
TEST(RealtimeProtocol, EnginePacketTypes) {
  struct row {
    std::string_view frame;
    std::optional<protocol::engine_type> type;
    std::string_view data;
  };
  // The types in use end at 6, so "7" is the first digit past them, and "/" is the character just
  // before "0". Together they catch a range check that is off by one at either end.
  const row rows[] = {
      {"2", protocol::engine_type::ping, ""},
      {"3", protocol::engine_type::pong, ""},
      {"2probe", protocol::engine_type::ping, "probe"},
      {"1", protocol::engine_type::close, ""},
      {"40/sync,", protocol::engine_type::message, "0/sync,"},
      {"6", protocol::engine_type::noop, ""},
      {"", std::nullopt, ""},
      {"7", std::nullopt, ""},
      {"x", std::nullopt, ""},
      {"/", std::nullopt, ""},
  };
  for (const auto& r : rows) {
    auto p = protocol::decode_engine(r.frame);
    // Stops the test on a mismatch, so that below both p and r.type are known to hold a value.
    ASSERT_EQ(p.has_value(), r.type.has_value()) << r.frame;
    if (p) {
      EXPECT_EQ(p->type, *r.type) << r.frame;
      EXPECT_EQ(p->data, r.data) << r.frame;
    }
  }
}

TEST(RealtimeProtocol, SocketPacketsThatDecode) {
  struct row {
    std::string_view text;
    protocol::socket_type type;
    std::string_view nsp;
    std::optional<std::uint64_t> ack;
    std::string_view data;  // serialized JSON, empty for none
  };
  // The namespace runs to the comma or, as in "0/sync", to the end of the text, and is "/" when
  // missing. Digits between it and the JSON are the acknowledgement id, so "2/sync,17[...]" gives
  // 17.
  const row rows[] = {
      {"0", protocol::socket_type::connect, "/", {}, ""},
      {"0/sync,", protocol::socket_type::connect, "/sync", {}, ""},
      {"0/sync", protocol::socket_type::connect, "/sync", {}, ""},
      {R"(0/sync,{"token":"t"})", protocol::socket_type::connect, "/sync", {}, R"({"token":"t"})"},
      {"1/sync,", protocol::socket_type::disconnect, "/sync", {}, ""},
      {R"(2/sync,["join_business",{"token":"abc"}])",
       protocol::socket_type::event,
       "/sync",
       {},
       R"(["join_business",{"token":"abc"}])"},
      {R"(2/sync,17["join_business",{}])", protocol::socket_type::event, "/sync", 17,
       R"(["join_business",{}])"},
      {R"(2["hello"])", protocol::socket_type::event, "/", {}, R"(["hello"])"},
      {R"(3/sync,5[])", protocol::socket_type::ack, "/sync", 5, "[]"},
      {R"(4/x,{"message":"m"})",
       protocol::socket_type::connect_error,
       "/x",
       {},
       R"({"message":"m"})"},
      {R"(2/sync,["ünïcødé ✓"])", protocol::socket_type::event, "/sync", {}, R"(["ünïcødé ✓"])"},
  };
  for (const auto& r : rows) {
    auto p = protocol::decode_socket(r.text);
    // The message is evaluated only when the check fails, which is the only time p.error() may be
    // read.
    ASSERT_TRUE(p.has_value()) << r.text << ": " << p.error();
    EXPECT_EQ(p->type, r.type) << r.text;
    EXPECT_EQ(p->nsp, r.nsp) << r.text;
    EXPECT_EQ(p->ack_id, r.ack) << r.text;
    // No payload at all differs from an empty one: "1/sync," must leave data unset, while
    // "3/sync,5[]" must give an empty list.
    if (r.data.empty()) {
      EXPECT_FALSE(p->data.has_value()) << r.text;
    } else {
      ASSERT_TRUE(p->data.has_value()) << r.text;
      // Compares parsed values, so spacing and the order of keys do not matter.
      EXPECT_EQ(*p->data, json::parse(r.data)) << r.text;
    }
  }
}

TEST(RealtimeProtocol, SocketPacketsThatAreMalformed) {
  // The 200 opening brackets are all closed again, so the nesting is the only thing wrong with
  // this packet. The string must outlive the rows, which only view it.
  const std::string deep = "2/sync,[\"e\"," + std::string(200, '[') + std::string(200, ']') + "]";
  const std::string_view rows[] = {
      "",
      "7",
      "x/sync,",
      "2/sync,",                 // an event needs its name
      "2/sync,[]",               // an empty event
      "2/sync,[{}]",             // a name that is neither text nor number
      "2/sync,{\"a\":1}",        // not a list
      "2/sync,[\"e\"",           // truncated JSON
      "2/sync,[\"e\"]trailing",  // text after the JSON
      "1/sync,{}",               // a disconnect carries nothing
      "0/sync,[1]",              // connect auth must be an object
      "0/sync,\"token\"",
      "3/sync,1{}",                                       // an acknowledgement carries a list
      "4/x,",                                             // a connect error needs its reason
      R"(51-/sync,["e",{"_placeholder":true,"num":0}])",  // binary attachments
      "6/sync,1[]",
      "2/sync,99999999999999999999999[\"e\"]",  // acknowledgement id beyond 64 bits
      "2/sync[\"join_business\"]",    // without the comma the namespace swallows the payload
      "2/sync,[\"\xff\xfe\"]",        // not UTF-8
      deep,                           // nesting beyond the parser's depth limit
      R"(2/sync,["e",{"n":1e309}])",  // beyond double range
  };
  for (std::string_view text : rows) {
    // Bad input has to come back as an error value. An exception from the JSON parser that got out
    // of here would fail the test as well.
    auto p = protocol::decode_socket(text);
    EXPECT_FALSE(p.has_value()) << "accepted: " << text;
  }
}

TEST(RealtimeProtocol, EncodedFramesRoundTrip) {
  auto open = protocol::encode_open("abc", std::chrono::milliseconds(300),
                                    std::chrono::milliseconds(200), 1000);
  ASSERT_EQ(open.front(), '0');
  // Parsed on both sides, because the order of the keys in the open packet is not part of what is
  // promised.
  EXPECT_EQ(
      json::parse(open.substr(1)),
      json::parse(
          R"({"sid":"abc","upgrades":[],"pingInterval":300,"pingTimeout":200,"maxPayload":1000})"));
  EXPECT_EQ(protocol::encode_ping(), "2");
  EXPECT_EQ(protocol::encode_connect("/sync", "S1"), R"(40/sync,{"sid":"S1"})");
  EXPECT_EQ(protocol::encode_connect_error("/other", "Invalid namespace"),
            R"(44/other,{"message":"Invalid namespace"})");
  // For the root namespace neither the path nor the comma is written, so the JSON follows the type
  // digits directly.
  EXPECT_EQ(protocol::encode_connect_error("/", "Invalid namespace"),
            R"(44{"message":"Invalid namespace"})");
  EXPECT_EQ(protocol::encode_disconnect("/sync"), "41/sync,");

  // A payload with quotes, commas and brackets comes back unchanged through the decoder.
  json::value update = json::parse(R"({"senderDeviceId":"d,1","currentVersion":"42",
      "operations":[{"entity":"billiard_tables","payload":{"name":"A \"quoted\" [name], 2"}}]})");
  auto frame = protocol::encode_event("/sync", "sync:update", update);
  auto engine = protocol::decode_engine(frame);
  // The engine layer removes the leading 4, and what remains, "2/sync,[...]", is what
  // decode_socket expects.
  ASSERT_TRUE(engine && engine->type == protocol::engine_type::message);
  auto packet = protocol::decode_socket(engine->data);
  ASSERT_TRUE(packet.has_value()) << packet.error();
  EXPECT_EQ(packet->type, protocol::socket_type::event);
  EXPECT_EQ(packet->nsp, "/sync");
  EXPECT_EQ(*packet->data, (json::array{"sync:update", update}));

  // A stored number that overflowed to infinity still leaves as valid JSON.
  json::object odd{{"big", std::numeric_limits<double>::infinity()},
                   {"list", json::array{1, -std::numeric_limits<double>::infinity()}}};
  auto odd_frame = protocol::encode_event("/sync", "sync:update", odd);
  // JSON has no way to write infinity, so null takes its place. The two values cover both signs,
  // one directly in the object and one inside a nested list.
  EXPECT_EQ(odd_frame, R"(42/sync,["sync:update",{"big":null,"list":[1,null]}])");
}

TEST(RealtimeProtocol, RandomIdsAreDistinctUrlSafeText) {
  auto a = protocol::random_id();
  auto b = protocol::random_id();
  EXPECT_EQ(a.size(), 20u);
  EXPECT_NE(a, b);
  // npos means that no character falls outside the 64 listed, so an id can stand in a URL without
  // escaping.
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

http::request<http::string_body> upgrade(std::string target, http::verb verb = http::verb::get) {
  // 11 is how Beast writes HTTP/1.1. The headers below make up a complete WebSocket upgrade, so a
  // refusal comes from what the test changed.
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  return req;
}

TEST(RealtimeHandshake, OnlyEngineFourOverWebSocketIsTaken) {
  struct row {
    std::string target;
    std::optional<std::string> code;  // none: accepted
  };
  // The order of the parameters does not matter and an extra one such as t is ignored. A missing
  // EIO or transport is refused with the same code as a wrong one, and a sid is refused even when
  // both are right.
  const row rows[] = {
      {"/socket.io/?EIO=4&transport=websocket", {}},
      {"/socket.io/?transport=websocket&EIO=4&t=abc", {}},
      {"/socket.io/?EIO=3&transport=websocket", "UNSUPPORTED_PROTOCOL_VERSION"},
      {"/socket.io/?transport=websocket", "UNSUPPORTED_PROTOCOL_VERSION"},
      {"/socket.io/?EIO=4&transport=polling", "TRANSPORT_UNKNOWN"},
      {"/socket.io/?EIO=4", "TRANSPORT_UNKNOWN"},
      {"/socket.io/?EIO=4&transport=websocket&sid=abc", "SESSION_ID_UNKNOWN"},
      {"/socket.io/other?EIO=4&transport=websocket", "NOT_FOUND"},
  };
  for (const auto& r : rows) {
    auto refused = check_handshake(upgrade(r.target));
    ASSERT_EQ(refused.has_value(), r.code.has_value()) << r.target;
    if (refused) {
      EXPECT_EQ(refused->code, *r.code) << r.target;
    }
  }

  auto plain = upgrade("/socket.io/?EIO=4&transport=websocket");
  // Now an ordinary GET to the right address with the right query, so only the missing upgrade can
  // be the reason for the refusal.
  plain.erase(http::field::upgrade);
  plain.set(http::field::connection, "keep-alive");
  ASSERT_TRUE(check_handshake(plain).has_value());
  EXPECT_EQ(check_handshake(plain)->code, "BAD_REQUEST");
  // The target and headers are valid here, which leaves the method as the only thing to refuse.
  EXPECT_EQ(
      check_handshake(upgrade("/socket.io/?EIO=4&transport=websocket", http::verb::post))->code,
      "BAD_HANDSHAKE_METHOD");
}

TEST(RealtimeHandshake, RefusalIsAJsonErrorThatClosesTheConnection) {
  auto res =
      refusal_response({http::status::bad_request, "Transport unknown", "TRANSPORT_UNKNOWN"}, 11);
  EXPECT_EQ(res.result(), http::status::bad_request);
  EXPECT_EQ(res[http::field::content_type], "application/json");
  // An HTTP/1.1 connection stays open by default, so the response has to say that it closes.
  EXPECT_FALSE(res.keep_alive());
  EXPECT_EQ(json::parse(res.body()),
            json::parse(
                R"({"statusCode":400,"message":"Transport unknown","code":"TRANSPORT_UNKNOWN"})"));
}

}  // namespace
