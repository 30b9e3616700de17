// Modbus TCP driver, pure parts: configuration, request bytes, Raw ASCII command bytes and the
// reply check.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "host/light_drivers/modbus_tcp.h"

namespace modbus = velmor::light::modbus_tcp;
using bytes = std::vector<std::uint8_t>;

namespace {

struct config_case {
  const char* json;
  const char* host;
  std::uint16_t port;
  std::uint8_t unit;
  std::uint16_t coil;
  bool raw;
};

TEST(ModbusTcpConfig, Table) {
  const config_case cases[] = {
      {R"({"host":"192.168.1.50"})", "192.168.1.50", 502, 1, 0, false},
      {R"({"host":"192.168.1.50","protocol":"raw_ascii","command":"x"})", "192.168.1.50", 4196, 1,
       0, true},
      {R"({"host":"tcp://192.168.1.50:8899/"})", "192.168.1.50", 8899, 1, 0, false},
      {R"({"host":"tcp://192.168.1.50:8899/","protocol":"raw_ascii","command":"x"})",
       "192.168.1.50", 8899, 1, 0, true},
      {R"({"host":"h:+503","port":"600"})", "h", 503, 1, 0, false},
      {R"({"host":" h ","port":" 600 "})", "h", 600, 1, 0, false},
      {R"({"host":"h","port":70000})", "h", 502, 1, 0, false},
      {R"({"host":"h","port":"70000","protocol":"raw_ascii","command":"x"})", "h", 502, 1, 0, true},
      {R"({"host":"h","port":"abc","protocol":"raw_ascii","command":"x"})", "h", 4196, 1, 0, true},
      {R"({"host":"h","unit_id":"300","coil":"70000"})", "h", 502, 1, 0, false},
      {R"({"host":"h","unit_id":0,"coil":"+7"})", "h", 502, 0, 7, false},
      {R"({"host":"h","unit_id":"255","coil":65535})", "h", 502, 255, 65535, false},
      {R"({"host":"h","unit_id":-3,"coil":2.0})", "h", 502, 1, 0, false},
      // only the exact lower-case "raw_ascii" selects Raw ASCII; "tcp://" only in lower case
      {R"({"host":"h","protocol":"RAW_ASCII"})", "h", 502, 1, 0, false},
      {R"({"host":"h","protocol":true})", "h", 502, 1, 0, false},
      {R"({"host":"[::1]:1502"})", "::1", 1502, 1, 0, false},
  };
  for (const auto& c : cases) {
    const auto cfg = modbus::parse_config(boost::json::parse(c.json), true);
    ASSERT_TRUE(cfg) << c.json << " -> " << cfg.error();
    EXPECT_EQ(cfg->host, c.host) << c.json;
    EXPECT_EQ(cfg->port, c.port) << c.json;
    EXPECT_EQ(cfg->unit_id, c.unit) << c.json;
    EXPECT_EQ(cfg->coil, c.coil) << c.json;
    EXPECT_EQ(cfg->raw_ascii, c.raw) << c.json;
    EXPECT_TRUE(cfg->on);
  }
}

TEST(ModbusTcpConfig, ErrorsNameTheProblem) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "Controller IP / host is required"},
      {R"({"host":"  "})", "Controller IP / host is required"},
      {R"({"host":7})", "Controller IP / host is required"},
      {R"({"host":":502"})", "Controller IP / host is required"},
      {R"({"host":"tcp://:502/"})", "Controller IP / host is required"},
      {R"({"host":"192.168.1.50:abc"})", "Invalid TCP port: abc"},
      {R"({"host":"192.168.1.50:"})", "Invalid TCP port: "},
      {R"({"host":"192.168.1.50:65536"})", "Invalid TCP port: 65536"},
      {R"({"host":"TCP://h"})", "Invalid TCP port: //h"},
      {R"({"host":"h","protocol":"raw_ascii"})",
       "TCP command template is required for Raw ASCII mode"},
      {R"({"host":"h","protocol":"raw_ascii","command":"   "})",
       "TCP command template is required for Raw ASCII mode"},
      {R"(null)", "Controller IP / host is required"},
  };
  for (const auto& [json, message] : cases) {
    const auto cfg = modbus::parse_config(boost::json::parse(json), true);
    ASSERT_FALSE(cfg) << json;
    EXPECT_EQ(cfg.error(), message) << json;
  }
}

TEST(ModbusTcpFrames, WriteSingleCoilRequest) {
  auto cfg = modbus::parse_config(boost::json::parse(R"({"host":"h","coil":3,"unit_id":1})"), true)
                 .value();
  EXPECT_EQ(modbus::build_write_coil(cfg),
            (bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x05, 0x00, 0x03, 0xFF, 0x00}));
  cfg.on = false;
  EXPECT_EQ(modbus::build_write_coil(cfg),
            (bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x05, 0x00, 0x03, 0x00, 0x00}));
  cfg.coil = 0x1234;
  cfg.unit_id = 0;
  EXPECT_EQ(modbus::build_write_coil(cfg),
            (bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x05, 0x12, 0x34, 0x00, 0x00}));
}

TEST(ModbusTcpFrames, RawAsciiLineEndingsComeOnlyFromEscapes) {
  const std::tuple<const char*, bool, std::string> cases[] = {
      {R"(RELAY{channel}={state}\\r\\n)", true, "RELAY2=1\r\n"},
      {R"(RELAY{channel}={state})", true, "RELAY2=1"},
      {R"(  {ON_OFF}{pin}\\n )", false, "OFF2\n"},  // trimmed first, then rendered
      {R"(a\\nb\\rc)", true, "a\nb\rc"},
      {R"(\\\\r)", true, "\\\r"},  // no escaping of the backslash itself
  };
  for (const auto& [command, on, expected] : cases) {
    boost::json::object json{{"host", "h"}, {"protocol", "raw_ascii"}, {"coil", "2"}};
    json["command"] = boost::json::parse(std::string("\"") + command + "\"").as_string();
    const auto cfg = modbus::parse_config(json, on).value();
    EXPECT_EQ(modbus::build_raw_command(cfg), bytes(expected.begin(), expected.end())) << command;
  }
}

TEST(ModbusTcpReply, ValidationTable) {
  const std::tuple<bytes, std::uint8_t, std::string> cases[] = {
      {{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x05, 0x00}, 1, ""},
      {{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x05, 0x00, 0x03, 0xFF, 0x00}, 1, ""},
      // protocol id, length and echoed coil are not looked at
      {{0x00, 0x01, 0x12, 0x34, 0xFF, 0xFF, 0x07, 0x05, 0x99}, 7, ""},
      {{0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x01, 0x85, 0x02}, 1, "Modbus TCP exception code 0x02"},
      {{0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x01, 0x85, 0xAB}, 1, "Modbus TCP exception code 0xAB"},
      {{0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x01, 0xFF, 0x0B}, 1, "Modbus TCP exception code 0x0B"},
      {{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x06, 0x00},
       1,
       "Modbus TCP: unexpected function code 0x06"},
      {{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x7F, 0x00},
       1,
       "Modbus TCP: unexpected function code 0x7F"},
      {{0x00, 0x02, 0x00, 0x00, 0x00, 0x06, 0x01, 0x05, 0x00},
       1,
       "Modbus TCP: mismatched response header"},
      {{0x01, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x05, 0x00},
       1,
       "Modbus TCP: mismatched response header"},
      {{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x02, 0x85, 0x02},
       1,
       "Modbus TCP: mismatched response header"},
      {{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x05}, 1, "Modbus TCP: truncated response"},
      {{}, 1, "Modbus TCP: truncated response"},
  };
  for (const auto& [reply, unit, message] : cases) {
    const auto r = modbus::validate_coil_response(reply, 1, unit);
    if (message.empty()) {
      EXPECT_TRUE(r) << testing::PrintToString(reply);
    } else {
      ASSERT_FALSE(r) << testing::PrintToString(reply);
      EXPECT_EQ(r.error(), message);
    }
  }
}

}  // namespace
