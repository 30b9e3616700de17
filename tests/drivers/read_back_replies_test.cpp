// The read-back requests each driver builds and the replies it judges, without any device:
// exact request bytes, and tables of good, refused and malformed answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "host/light_drivers/config_fields.h"
#include "host/light_drivers/dispatch.h"
#include "host/light_drivers/http_relay.h"
#include "host/light_drivers/modbus_tcp.h"
#include "host/light_drivers/mqtt.h"
#include "host/light_drivers/serial_relay.h"
#include "host/light_drivers/tuya.h"

namespace {
namespace json = boost::json;
using velmor::light::light_state;
using velmor::light::reading;
using bytes = std::vector<std::uint8_t>;

constexpr auto on = light_state::on;
constexpr auto off = light_state::off;

// A reading as one comparable text: "on", "off", "unknown" or "error: <text>".
std::string shown(const reading& r) {
  // A reading holds either a state or an error text, so r.error() is called only on the failed
  // branch. Turning each outcome into plain text lets the tables below hold states and errors in
  // one column.
  return r ? std::string(velmor::light::state_name(*r)) : "error: " + r.error();
}

// The numeric settings arrive as strings. Coil 258 is 0x0102, whose two bytes differ, so an
// address sent in the wrong byte order would show.
TEST(ModbusTcpReadBack, RequestIsReadCoilsOfTheConfiguredCoilAndUnit) {
  const auto cfg = velmor::light::modbus_tcp::parse_config(
      json::parse(R"({"host":"h","coil":"258","unit_id":"7"})"), false);
  ASSERT_TRUE(cfg);
  // In order: transaction 1, protocol 0, length 6, unit 7, function 1, coil address 0x0102 and a
  // quantity of one coil. The length counts the six bytes after it, unit included.
  EXPECT_EQ(velmor::light::modbus_tcp::build_read_coil(*cfg),
            (bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x07, 0x01, 0x01, 0x02, 0x00, 0x01}));
}

TEST(ModbusTcpReadBack, RepliesOnOffExceptionsAndMalformedForms) {
  // The length field counts from the unit byte on: 4 for unit, function, byte count and status, 3
  // for an exception. An exception sets the top bit of the function code, so 0x01 comes back as
  // 0x81. Transaction, protocol and unit must each match the request, and the byte count must be
  // exactly 1, so 0 and 2 are both malformed.
  const struct {
    bytes reply;
    std::string expected;
  } cases[] = {
      {{0, 1, 0, 0, 0, 4, 1, 0x01, 1, 0x01}, "on"},
      {{0, 1, 0, 0, 0, 4, 1, 0x01, 1, 0x00}, "off"},
      // only the first coil's bit counts; padding bits of the byte do not
      {{0, 1, 0, 0, 0, 4, 1, 0x01, 1, 0xFE}, "off"},
      {{0, 1, 0, 0, 0, 3, 1, 0x81, 0x02}, "error: Modbus TCP exception code 0x02"},
      {{0, 1, 0, 0, 0, 4, 1, 0x05, 1, 0x01}, "error: Modbus TCP: unexpected function code 0x05"},
      {{0, 2, 0, 0, 0, 4, 1, 0x01, 1, 0x01}, "error: Modbus TCP: mismatched response header"},
      {{0, 1, 0, 0, 0, 4, 9, 0x01, 1, 0x01}, "error: Modbus TCP: mismatched response header"},
      {{0, 1, 0, 7, 0, 4, 1, 0x01, 1, 0x01}, "error: Modbus TCP: mismatched response header"},
      {{0, 1, 0, 0, 0, 5, 1, 0x01, 2, 0x01}, "error: Modbus TCP: malformed coil status"},
      {{0, 1, 0, 0, 0, 4, 1, 0x01, 0, 0x01}, "error: Modbus TCP: malformed coil status"},
      {{0, 1, 0, 0, 0, 4, 1, 0x01, 1}, "error: Modbus TCP: truncated response"},
      {{0, 1, 0, 0}, "error: Modbus TCP: truncated response"},
      {{}, "error: Modbus TCP: truncated response"},
  };
  for (const auto& c : cases) {
    // The replies are judged against transaction 1 and unit 1. The rows have no names, so the
    // bytes are printed to identify a failing one.
    EXPECT_EQ(shown(velmor::light::modbus_tcp::parse_read_coil_reply(c.reply, 1, 1)), c.expected)
        << ::testing::PrintToString(c.reply);
  }
}

TEST(ModbusTcpReadBack, RawAsciiNeedsAStatusCommandWithItsOnText) {
  namespace m = velmor::light::modbus_tcp;
  // The outer braces are left off so that each case can append members before closing the object.
  const auto base = R"("host":"h","protocol":"raw_ascii","command":"R{channel}={state}")";
  // Without a status command there is nothing to ask: unknown, and no job at all.
  auto none = m::prepare_read(json::parse("{" + std::string(base) + "}"));
  // The result has two layers: the outer one says whether the configuration was acceptable, the
  // inner one whether there is a job to run. The outer one is asserted because the next line
  // dereferences it.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(shown(m::read(json::parse("{" + std::string(base) + "}"))), "unknown");
  // A query without the text that means "on" cannot be judged.
  EXPECT_EQ(shown(m::read(json::parse("{" + std::string(base) + R"(,"status_command":"S?"})"))),
            "error: Status reply text for ON is required");
  const auto cfg = m::parse_config(
      json::parse("{" + std::string(base) + R"(,"status_command":"S?","status_on_text":"R1=1"})"),
      false);
  ASSERT_TRUE(cfg);
  // The reply is searched for the configured text, so what stands around it does not matter. Here
  // a reply without that text reads as off, even an empty one, whereas an MQTT payload that
  // matches neither state is an error.
  EXPECT_EQ(m::judge_status_text(*cfg, "OK R1=1\r\n"), on);
  EXPECT_EQ(m::judge_status_text(*cfg, "OK R1=0\r\n"), off);
  EXPECT_EQ(m::judge_status_text(*cfg, ""), off);
}

TEST(SerialReadBack, ModbusRtuRequestAndReplies) {
  namespace s = velmor::light::serial_relay;
  const auto cfg = s::parse_config(json::parse(R"({"port_name":"/dev/x","channel":"3"})"), false);
  ASSERT_TRUE(cfg);
  // A serial frame starts with the unit, 1 by default, and ends with a CRC in place of the TCP
  // header. Channel 3 becomes address 00 03, and the CRC 0xCA0D goes out low byte first as 0D CA.
  EXPECT_EQ(s::build_read_coil(*cfg), (bytes{0x01, 0x01, 0x00, 0x03, 0x00, 0x01, 0x0D, 0xCA}));

  // Builds a reply with its correct CRC, or with the CRC's bytes as given.
  const auto framed = [](bytes body) {
    // The CRC must be taken before anything is appended. With a valid one, a row is refused for
    // the fault it shows and not already at the checksum.
    const auto crc = s::crc16_modbus(body);
    body.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    body.push_back(static_cast<std::uint8_t>(crc >> 8));
    return body;
  };
  // With its CRC a coil reply is six bytes long but an exception only five, so demanding six bytes
  // first would report an exception as truncated. Silence has its own text, apart from a reply
  // that stops early.
  const struct {
    bytes reply;
    std::string expected;
  } cases[] = {
      {framed({0x01, 0x01, 0x01, 0x01}), "on"},
      {framed({0x01, 0x01, 0x01, 0x00}), "off"},
      {framed({0x01, 0x81, 0x02}), "error: Modbus RTU exception code 0x02"},
      {{0x01, 0x01, 0x01, 0x01, 0x00, 0x00}, "error: Serial relay: reply CRC mismatch"},
      {framed({0x02, 0x01, 0x01, 0x01}), "error: Serial relay: reply from another unit"},
      {framed({0x01, 0x05, 0x01, 0x01}), "error: Serial relay: unexpected reply"},
      {framed({0x01, 0x01, 0x02, 0x01}), "error: Serial relay: unexpected reply"},
      {{0x01, 0x01, 0x01}, "error: Serial relay: truncated reply"},
      {{0x01}, "error: Serial relay: truncated reply"},
      {{}, "error: Serial relay: no reply"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(s::parse_read_coil_reply(c.reply, 1)), c.expected)
        << ::testing::PrintToString(c.reply);
  }
}

TEST(SerialReadBack, LcusAndAsciiAreUnknownUnlessTheyHaveAStatusQuery) {
  namespace s = velmor::light::serial_relay;
  // Configured like this, neither protocol has a question to send, so the answer is unknown and
  // not an error.
  for (const char* config : {R"({"port_name":"/dev/x","protocol":"lcus"})",
                             R"({"port_name":"/dev/x","protocol":"ascii","command":"C{state}"})"}) {
    EXPECT_EQ(shown(s::read(json::parse(config))), "unknown") << config;
  }
  // Once a query is set, the text meaning ON becomes mandatory, the same rule as for raw ASCII
  // over TCP.
  EXPECT_EQ(shown(s::read(json::parse(
                R"({"port_name":"/dev/x","protocol":"lcus","status_command":"\\xFF"})"))),
            "error: Status reply text for ON is required");
  const auto cfg = s::parse_config(
      json::parse(
          R"({"port_name":"/dev/x","protocol":"lcus","status_command":"\\xff\\r\\n","status_on_text":"CH1:ON"})"),
      false);
  ASSERT_TRUE(cfg);
  // The escapes pass through two readers: JSON turns each double backslash into one, then the
  // driver turns \xff, \r and \n into single bytes. Lower-case hex digits count too.
  EXPECT_EQ(s::build_status_query(*cfg), (bytes{0xFF, 0x0D, 0x0A}));
}

TEST(ConfigFields, CommandEscapes) {
  using velmor::light::unescape_command;
  // The C++ literal holds a backslash followed by a letter, as a user would type it into a text
  // field; the result holds the real control characters.
  EXPECT_EQ(unescape_command("A\\r\\nB"), "A\r\nB");
  EXPECT_EQ(unescape_command("\\x41"), "\\x41");  // hex only when asked
  // An escape needs two hex digits. \x41 and \x4a give A and J, while \xZZ and the cut-off \x4
  // stay as they were typed.
  EXPECT_EQ(unescape_command("\\x41\\x4a\\xZZ\\x4", true), "AJ\\xZZ\\x4");
  // A backslash at the very end has nothing to escape and is kept; the scan must not look past it.
  EXPECT_EQ(unescape_command("end\\", true), "end\\");
}

TEST(MqttReadBack, SubscribePacketAndItsAcknowledgement) {
  namespace q = velmor::light::mqtt;
  const auto sub = q::build_subscribe("stat/t1/POWER", 1);
  ASSERT_TRUE(sub);
  // 0x82 is SUBSCRIBE with its mandatory flag bits. The remaining length 18 is 2 for the packet
  // id, 2 for the topic length, 13 for the topic and 1 for the requested QoS, which is the final
  // zero.
  bytes expected{0x82, 18, 0x00, 0x01, 0x00, 13};
  for (const char c : std::string("stat/t1/POWER"))
    expected.push_back(static_cast<std::uint8_t>(c));
  expected.push_back(0x00);
  EXPECT_EQ(*sub, expected);
  EXPECT_FALSE(q::build_subscribe("", 1));
  // The topic length is a two-byte field, so 65535 is the longest it can express and 65536 must be
  // refused before a packet is built.
  EXPECT_FALSE(q::build_subscribe(std::string(65536, 't'), 1));

  // The first two bytes repeat the packet id, which must be the 1 that was sent. The third is the
  // granted QoS: 0 and 1 are fine, 0x80 is the broker's refusal and 3 is no valid level.
  const struct {
    bytes body;
    bool ok;
  } acks[] = {{{0, 1, 0}, true},  {{0, 1, 1}, true},  {{0, 1, 0x80}, false},
              {{0, 2, 0}, false}, {{0, 1, 3}, false}, {{0, 1}, false}};
  for (const auto& a : acks) {
    EXPECT_EQ(q::parse_suback(a.body, 1).has_value(), a.ok) << ::testing::PrintToString(a.body);
  }
}

TEST(MqttReadBack, RemainingLengthAndPublishBodies) {
  namespace q = velmor::light::mqtt;
  using decoded = std::optional<std::pair<std::size_t, std::size_t>>;
  // A decoded pair is the length and the number of bytes it took. There are three outcomes: a
  // pair, an empty optional while bytes are still due, and an error for a length that can never
  // become valid.
  EXPECT_EQ(*q::decode_remaining_length(bytes{0x00}), (decoded{{0, 1}}));
  EXPECT_EQ(*q::decode_remaining_length(bytes{0x7F}), (decoded{{127, 1}}));
  // Each byte carries seven bits, lowest group first, and its top bit announces another byte: 0x80
  // adds 0 and 0x01 adds 1 * 128.
  EXPECT_EQ(*q::decode_remaining_length(bytes{0x80, 0x01}), (decoded{{128, 2}}));
  EXPECT_EQ(*q::decode_remaining_length(bytes{0xFF, 0xFF, 0xFF, 0x7F}),
            (decoded{{268'435'455, 4}}));
  EXPECT_EQ(*q::decode_remaining_length(bytes{0x80}), decoded{});  // more to come
  // A length may take four bytes at most. The fourth still announces another, so this is an error
  // and not a wait for more data.
  EXPECT_FALSE(q::decode_remaining_length(bytes{0x80, 0x80, 0x80, 0x80, 0x01}));

  // Lays out a PUBLISH body: topic length high byte first, topic, optional packet id, payload. The
  // payload has no length of its own; it is whatever remains.
  const auto body = [](std::string topic, bytes middle, std::string payload) {
    bytes out{static_cast<std::uint8_t>(topic.size() >> 8),
              static_cast<std::uint8_t>(topic.size() & 0xFF)};
    out.insert(out.end(), topic.begin(), topic.end());
    out.insert(out.end(), middle.begin(), middle.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  };
  // The first argument is the low half of the packet's first byte: bit 0 is the retain flag, bits
  // 1 and 2 are the QoS. So 0x2 below means QoS 1 and 0x6 means QoS 3.
  auto qos0 = q::parse_publish(0x1, body("stat/t1/POWER", {}, "ON"));  // retained, QoS 0
  ASSERT_TRUE(qos0);
  EXPECT_EQ(qos0->topic, "stat/t1/POWER");
  EXPECT_EQ(qos0->payload, "ON");
  auto qos1 = q::parse_publish(0x2, body("t", {0x00, 0x07}, "off"));  // packet id skipped
  ASSERT_TRUE(qos1);
  EXPECT_EQ(qos1->payload, "off");
  // An empty payload is a valid packet, so parsing accepts it; judging it as a state is what
  // fails, as the table of state payloads shows.
  auto empty = q::parse_publish(0x0, body("t", {}, ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->payload, "");
  EXPECT_FALSE(q::parse_publish(0x6, body("t", {}, "ON")));  // QoS 3 does not exist
  EXPECT_FALSE(q::parse_publish(0x0, bytes{0x00}));
  EXPECT_FALSE(q::parse_publish(0x0, bytes{0x00, 0x09, 't'}));  // topic longer than the packet
  EXPECT_FALSE(q::parse_publish(0x2, body("t", {}, "")));       // QoS 1 without its id
}

TEST(MqttReadBack, StatePayloadsMatchAsConfigured) {
  namespace q = velmor::light::mqtt;
  // The extra text goes inside the object after its last member, so it must begin with a comma or
  // be empty.
  const auto with = [](const char* extra) {
    auto cfg = q::parse_config(
        json::parse(
            std::string(R"({"broker":"b","topic":"cmnd/t1/POWER","state_topic":"stat/t1/POWER")") +
            extra + "}"),
        false);
    EXPECT_TRUE(cfg);
    return *cfg;
  };
  const auto defaults = with("");
  // No state payloads are given here, so the switching payloads stand in for them. They replace ON
  // and OFF, which is why "ON" is unrecognised for this configuration.
  const auto own = with(R"(,"payload_on":"1","payload_off":"0")");
  const auto json_state =
      with(R"(,"state_payload_on":"{\"state\":\"ON\"}","state_payload_off":"{\"state\":\"OFF\"}")");
  // The rows refer to the configurations above by reference, so those must outlive the table. A
  // control character in a payload is shown as "?" in the error, which keeps the message
  // printable.
  const struct {
    const q::config& cfg;
    std::string payload;
    std::string expected;
  } cases[] = {
      {defaults, "ON", "on"},
      {defaults, "off", "off"},     // Shelly reports in lower case
      {defaults, " ON\r\n", "on"},  // surrounding blanks do not matter
      {defaults, "TOGGLE", "error: MQTT: unrecognised state \"TOGGLE\""},
      {defaults, "", "error: MQTT: unrecognised state \"\""},
      {defaults, "O\x01N", "error: MQTT: unrecognised state \"O?N\""},
      {own, "1", "on"},  // the switching payloads are the default state payloads
      {own, "0", "off"},
      {own, "ON", "error: MQTT: unrecognised state \"ON\""},
      {json_state, R"({"state":"ON"})", "on"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(q::judge_state_payload(c.cfg, c.payload)), c.expected) << c.payload;
  }
  // Without a state topic the light cannot report.
  EXPECT_EQ(shown(q::read(json::parse(R"({"broker":"b","topic":"cmnd/t1/POWER"})"))), "unknown");
}

TEST(HttpRelayReadBack, StatusRequestsPerPreset) {
  namespace h = velmor::light::http_relay;
  // Without a pin, Shelly asks for relay 0 and Tasmota for Power1. A slash at the end of the base
  // address must not be doubled. The generic and custom presets can ask only when a status_url is
  // set, and {pin} is filled in there as well.
  const struct {
    std::string config;
    std::string expected_url;  // empty: no request (unknown)
  } cases[] = {
      {R"({"preset":"shelly","url":"http://10.0.0.5/"})", "http://10.0.0.5/relay/0"},
      {R"({"preset":"shelly","url":"http://10.0.0.5","pin":"1"})", "http://10.0.0.5/relay/1"},
      {R"({"preset":"tasmota","url":"http://10.0.0.6"})", "http://10.0.0.6/cm?cmnd=Power1"},
      {R"({"preset":"tasmota","url":"http://10.0.0.6","pin":"2"})",
       "http://10.0.0.6/cm?cmnd=Power2"},
      {R"({"preset":"generic","url":"http://10.0.0.7"})", ""},
      {R"({"preset":"custom","url":"http://10.0.0.7","template":"http://10.0.0.7/{on_off}"})", ""},
      {R"({"preset":"generic","url":"http://10.0.0.7","pin":"4","status_url":"http://10.0.0.7/status?pin={pin}","status_on_text":"ON"})",
       "http://10.0.0.7/status?pin=4"},
  };
  for (const auto& c : cases) {
    const auto built = h::build_status_request(json::parse(c.config));
    ASSERT_TRUE(built) << c.config << ": " << built.error();
    // No request is a successful result holding an empty optional, so it is told apart from a
    // refused configuration, which the assertion above would catch.
    if (c.expected_url.empty()) {
      EXPECT_FALSE(*built) << c.config;
    } else {
      ASSERT_TRUE(*built) << c.config;
      EXPECT_EQ((*built)->request.method, "GET");
      EXPECT_EQ((*built)->request.url, c.expected_url);
    }
  }
  // The custom preset's authorization goes with its status request too.
  const auto custom = h::build_status_request(json::parse(
      R"({"preset":"custom","url":"http://r","auth_header":"Bearer t","status_url":"http://r/s","status_on_text":"\"on\":true"})"));
  ASSERT_TRUE(custom && *custom);
  EXPECT_EQ((*custom)->request.auth_header, "Bearer t");
  // Refused in turn: a device address without a scheme, a status address that is not HTTP, and a
  // status address without the text that means on.
  for (const char* bad :
       {R"({"preset":"shelly","url":"10.0.0.5"})",
        R"({"preset":"generic","url":"http://r","status_url":"ftp://r/s","status_on_text":"1"})",
        R"({"preset":"generic","url":"http://r","status_url":"http://r/s"})"}) {
    EXPECT_FALSE(h::build_status_request(json::parse(bad))) << bad;
  }
}

TEST(HttpRelayReadBack, StatusRepliesOfShellyTasmotaAndText) {
  namespace h = velmor::light::http_relay;
  const auto request_for = [](const char* config) {
    // The two dereferences strip the error layer and the optional layer, so this suits only
    // configurations that do yield a request. The result is returned as a copy, since the
    // temporary it comes from ends here.
    return **h::build_status_request(json::parse(config));
  };
  const auto shelly = request_for(R"({"preset":"shelly","url":"http://s"})");
  const auto tasmota1 = request_for(R"({"preset":"tasmota","url":"http://t"})");
  const auto tasmota2 = request_for(R"({"preset":"tasmota","url":"http://t","pin":"2"})");
  const auto text = request_for(
      R"({"preset":"generic","url":"http://g","status_url":"http://g/s","status_on_text":"relay=1"})");
  // The status request also carries how its reply is to be judged. Shelly's flag must be a real
  // JSON boolean, so the string "true" is refused. Tasmota relay 1 may answer as POWER or POWER1,
  // but relay 2 only as POWER2, since a bare POWER would not say which relay is meant. Plain text
  // is searched for the configured text.
  const struct {
    const h::status_request& wanted;
    std::string body;
    std::string expected;
  } cases[] = {
      {shelly, R"({"ison":true,"has_timer":false,"source":"http"})", "on"},
      {shelly, R"({"ison":false})", "off"},
      {shelly, R"({"ison":"true"})", "error: Relay status has no \"ison\" flag"},
      {shelly, R"({"output":true})", "error: Relay status has no \"ison\" flag"},
      {shelly, "[true]", "error: Relay status has no \"ison\" flag"},
      {shelly, "<html>", "error: Relay status is not JSON: syntax error"},
      {shelly, "", "error: Relay status is not JSON: incomplete JSON"},
      {tasmota1, R"({"POWER":"ON"})", "on"},
      {tasmota1, R"({"POWER1":"OFF"})", "off"},
      {tasmota1, R"({"POWER":"on"})", "on"},
      {tasmota2, R"({"POWER2":"ON"})", "on"},
      {tasmota2, R"({"POWER":"ON"})", "error: Relay status has no POWER state"},
      {tasmota1, R"({"POWER":1})", "error: Relay status has no POWER state"},
      {tasmota1, R"({"Command":"Unknown"})", "error: Relay status has no POWER state"},
      {tasmota1, R"("ON")", "error: Relay status has no POWER state"},
      {text, "pin 1: relay=1", "on"},
      {text, "pin 1: relay=0", "off"},
      {text, "", "off"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(h::parse_status_reply(c.wanted, c.body)), c.expected) << c.body;
  }
}

TEST(TuyaReadBack, StatusPathAndReplies) {
  namespace t = velmor::light::tuya;
  EXPECT_EQ(t::status_path("bf01"), "/v1.0/devices/bf01/status");
  // The result array is searched for the configured code, wherever it stands, and its value must
  // be a boolean. Entries of another shape, such as 7 or null, must not break the search. A failed
  // answer gives its msg as the error, or a general text when it has none.
  const struct {
    std::string body;
    std::string code;
    std::string expected;
  } cases[] = {
      {R"({"success":true,"result":[{"code":"switch_1","value":true},{"code":"countdown_1","value":0}]})",
       "switch_1", "on"},
      {R"({"success":true,"result":[{"code":"countdown_1","value":0},{"code":"switch_led","value":false}]})",
       "switch_led", "off"},
      {R"({"success":true,"result":[{"code":"switch_1","value":true}]})", "switch_2",
       "error: Tuya status has no switch_2 switch"},
      {R"({"success":true,"result":[{"code":"switch_1","value":"true"}]})", "switch_1",
       "error: Tuya status has no switch_1 switch"},
      {R"({"success":true,"result":{"code":"switch_1"}})", "switch_1",
       "error: Tuya status has no switch_1 switch"},
      {R"({"success":true,"result":[7,null,{"code":1}]})", "switch_1",
       "error: Tuya status has no switch_1 switch"},
      {R"({"success":false,"code":1106,"msg":"permission deny"})", "switch_1",
       "error: permission deny"},
      {R"({"success":false})", "switch_1", "error: Tuya status request failed"},
      {"not json", "switch_1", "error: syntax error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(t::parse_status_reply(c.body, c.code)), c.expected) << c.body;
  }
}

}  // namespace
