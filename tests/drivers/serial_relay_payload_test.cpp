// Serial relay driver, pure parts: configuration and the frame of each protocol.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "host/light_drivers/serial_relay.h"

namespace serial = velmor::light::serial_relay;
using bytes = std::vector<std::uint8_t>;

namespace {

// The wanted state goes into parse_config, so build_payload needs only the configuration. A
// refused one is recorded and yields no bytes, so the caller's comparison still runs without
// dereferencing an error.
bytes payload(const char* json, bool on) {
  const auto cfg = serial::parse_config(boost::json::parse(json), on);
  EXPECT_TRUE(cfg) << json << " -> " << (cfg ? "" : cfg.error());
  return cfg ? serial::build_payload(*cfg) : bytes{};
}

TEST(SerialCrc, ModbusCheckValues) {
  const std::string digits = "123456789";
  // These nine digits are the customary check input for CRC algorithms, and 0x4B37 is the known
  // result for the Modbus variant.
  EXPECT_EQ(serial::crc16_modbus(bytes(digits.begin(), digits.end())), 0x4B37);
  // With no bytes to process, the CRC keeps its starting value.
  EXPECT_EQ(serial::crc16_modbus(bytes{}), 0xFFFF);
  // a frame followed by its own CRC (low byte first) checks to zero
  bytes frame{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03};
  const auto crc = serial::crc16_modbus(frame);
  EXPECT_EQ(crc, 0x8776);
  // 0x8776 is appended as 76 87. The zero remainder below depends on this order, so it also pins
  // down how the CRC is put on the line.
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  EXPECT_EQ(serial::crc16_modbus(frame), 0x0000);
}

TEST(SerialPayload, FramesOfEachProtocol) {
  // Modbus writes a coil with FF 00 for on and 00 00 for off. An LCUS frame ends with the sum of
  // its first three bytes modulo 256: A0 + FF + 01 is 0x1A0, which leaves A0. LCUS channels start
  // at 1, so 0 and 300 both become 1, and a unit of 300 becomes 1 too. An ASCII command is trimmed
  // while \r\n is still typed text, so the line end survives.
  const std::tuple<const char*, bool, bytes> cases[] = {
      {R"({"port_name":"p","unit_id":"1","channel":"0"})",
       true,
       {0x01, 0x05, 0x00, 0x00, 0xFF, 0x00, 0x8C, 0x3A}},
      {R"({"port_name":"p","unit_id":"1","channel":"0"})",
       false,
       {0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0xCD, 0xCA}},
      {R"({"port_name":"p","protocol":"modbus_rtu","channel":"3"})",
       true,
       {0x01, 0x05, 0x00, 0x03, 0xFF, 0x00, 0x7C, 0x3A}},
      {R"({"port_name":"p"})", true, {0x01, 0x05, 0x00, 0x00, 0xFF, 0x00, 0x8C, 0x3A}},
      // a channel above 65535 means 1 even here, where the default is 0
      {R"({"port_name":"p","channel":"70000"})",
       true,
       {0x01, 0x05, 0x00, 0x01, 0xFF, 0x00, 0xDD, 0xFA}},
      {R"({"port_name":"p","unit_id":"300"})",
       false,
       {0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0xCD, 0xCA}},
      {R"({"port_name":"p","protocol":"lcus","channel":"1"})", true, {0xA0, 0x01, 0x01, 0xA2}},
      {R"({"port_name":"p","protocol":"lcus","channel":"1"})", false, {0xA0, 0x01, 0x00, 0xA1}},
      {R"({"port_name":"p","protocol":"lcus"})", true, {0xA0, 0x01, 0x01, 0xA2}},
      {R"({"port_name":"p","protocol":"lcus","channel":"0"})", true, {0xA0, 0x01, 0x01, 0xA2}},
      {R"({"port_name":"p","protocol":"lcus","channel":"300"})", true, {0xA0, 0x01, 0x01, 0xA2}},
      {R"({"port_name":"p","protocol":"lcus","channel":"255"})", true, {0xA0, 0xFF, 0x01, 0xA0}},
      {R"({"port_name":"p","protocol":"lcus","channel":"8"})", false, {0xA0, 0x08, 0x00, 0xA8}},
      // only the exact lower-case names select LCUS or ASCII
      {R"({"port_name":"p","protocol":"LCUS"})",
       true,
       {0x01, 0x05, 0x00, 0x00, 0xFF, 0x00, 0x8C, 0x3A}},
      {R"({"port_name":"p","protocol":"Ascii","command":"x"})",
       true,
       {0x01, 0x05, 0x00, 0x00, 0xFF, 0x00, 0x8C, 0x3A}},
      {R"({"port_name":"p","protocol":"ascii","command":"ON{channel}","channel":"2"})",
       true,
       {'O', 'N', '2'}},
      {R"({"port_name":"p","protocol":"ascii","command":" {ON_OFF}\\r\\n "})",
       true,
       {'O', 'N', 0x0D, 0x0A}},
      {R"({"port_name":"p","protocol":"ascii","command":"R{pin}:{state}"})",
       false,
       {'R', '1', ':', '0'}},
  };
  for (const auto& [json, on, expected] : cases) {
    EXPECT_EQ(payload(json, on), expected) << json << (on ? " on" : " off");
  }
}

TEST(SerialConfig, FieldsAndErrors) {
  // Blanks around the port name are dropped, and a number may carry a plus sign.
  const auto cfg = serial::parse_config(
      boost::json::parse(
          R"({"port_name":" /dev/ttyUSB0 ","baud_rate":"115200","unit_id":"7","channel":"+12"})"),
      true);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->port_name, "/dev/ttyUSB0");
  EXPECT_EQ(cfg->baud_rate, 115200u);
  EXPECT_EQ(cfg->unit_id, 7);
  EXPECT_EQ(cfg->channel, 12);
  // 4294967296 is 2^32, one more than 32 bits can hold. It falls back to 9600 and does not wrap
  // round to 0.
  EXPECT_EQ(serial::parse_config(
                boost::json::parse(R"({"port_name":"p","baud_rate":"4294967296"})"), true)
                ->baud_rate,
            9600u);
  // The largest 32-bit value is still accepted here; whether a port supports a speed is decided
  // only when it is opened.
  EXPECT_EQ(serial::parse_config(
                boost::json::parse(R"({"port_name":"p","baud_rate":"4294967295"})"), true)
                ->baud_rate,
            4294967295u);
  EXPECT_EQ(
      serial::parse_config(boost::json::parse(R"({"port_name":"p","baud_rate":"9600.5"})"), true)
          ->baud_rate,
      9600u);

  // A port name that is blank or not a string counts as absent, and so does a configuration that
  // is not an object. The command template is demanded only for the ASCII protocol, where blanks
  // alone do not count either.
  const std::pair<const char*, const char*> errors[] = {
      {R"({})", "Serial port (e.g. COM3 or /dev/cu.usbserial) is required"},
      {R"({"port_name":"   "})", "Serial port (e.g. COM3 or /dev/cu.usbserial) is required"},
      {R"({"port_name":3})", "Serial port (e.g. COM3 or /dev/cu.usbserial) is required"},
      {R"("p")", "Serial port (e.g. COM3 or /dev/cu.usbserial) is required"},
      {R"({"port_name":"p","protocol":"ascii"})", "Serial ASCII command template is required"},
      {R"({"port_name":"p","protocol":"ascii","command":"  "})",
       "Serial ASCII command template is required"},
  };
  for (const auto& [json, message] : errors) {
    const auto r = serial::parse_config(boost::json::parse(json), true);
    // The error text may be read only from a failed result, so a configuration that is accepted by
    // mistake must end the test here.
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error(), message);
  }
}

}  // namespace
