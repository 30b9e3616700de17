// Reading a light back through the dispatcher, as the host command does, against real peers: a
// libmodbus server whose coils the test sets, mosquitto holding a retained state, an HTTP server
// answering like Shelly and Tasmota, and a pseudo-terminal playing a Modbus RTU board. Each
// answers on, off, unreachable and a malformed reply; none of them is ever switched by a read.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>

#include "host/light_drivers/dispatch.h"
#include "host/light_drivers/mqtt.h"
#include "host/light_drivers/serial_relay.h"
#include "peers/http_peer.h"
#include "peers/modbus_server.h"
#include "peers/mqtt_mosquitto.h"
#include "peers/raw_tcp_peer.h"
#include "peers/serial_pty_pair.h"
#include "support/free_port.h"
#include "support/run_async.h"

namespace {
namespace json = boost::json;
using namespace std::chrono_literals;
using bytes = std::vector<std::uint8_t>;

// The dispatcher's read, the way the host command runs it; "on", "off", "unknown" or
// "error: <text>".
std::string read_light(std::string_view driver, const std::string& config) {
  boost::asio::thread_pool blocking(2);
  const auto parsed = json::parse(config);
  const auto result = velmor::testing::run_async(velmor::light::read(driver, parsed, {blocking}));
  blocking.join();
  return result ? std::string(velmor::light::state_name(*result)) : "error: " + result.error();
}

std::string closed_port() { return std::to_string(velmor::testing::free_port()); }

TEST(ReadBackModbusTcp, CoilStateAsTheServerHoldsItAndNothingSwitched) {
  velmor::testing::modbus_server server;
  const auto config =
      R"({"host":"127.0.0.1:)" + std::to_string(server.port()) + R"(","coil":"3","unit_id":"1"})";
  server.set_coil(3, true);
  EXPECT_EQ(read_light("modbus_tcp", config), "on");
  EXPECT_TRUE(server.coil(3));
  server.set_coil(3, false);
  EXPECT_EQ(read_light("modbus_tcp", config), "off");
  EXPECT_FALSE(server.coil(3));
  // The neighbours were never touched by either read.
  EXPECT_FALSE(server.coil(2));
  EXPECT_FALSE(server.coil(4));

  EXPECT_EQ(read_light("modbus_tcp", R"({"host":"127.0.0.1:)" + std::to_string(server.port()) +
                                         R"(","coil":"200"})"),
            "error: Modbus TCP exception code 0x02");
  EXPECT_TRUE(read_light("modbus_tcp", R"({"host":"127.0.0.1:)" + closed_port() + R"("})")
                  .starts_with("error: TCP connect failed: "));
}

TEST(ReadBackModbusTcp, MalformedAndSilentControllers) {
  using velmor::testing::raw_tcp_peer;
  using velmor::testing::tcp_script;
  const auto complete = [](std::span<const std::uint8_t> got) { return got.size() >= 12; };
  const struct {
    bytes reply;
    std::string expected;
  } cases[] = {
      {{0, 1, 0, 0, 0, 4, 1, 0x01, 3, 0x01}, "error: Modbus TCP: malformed coil status"},
      {{0, 9, 0, 0, 0, 4, 1, 0x01, 1, 0x01}, "error: Modbus TCP: mismatched response header"},
      // a controller that hangs up half-way through its answer
      {{0, 1, 0, 0, 0, 4, 1, 0x01, 1}, "error: Modbus TCP read failed: unexpected end of stream"},
      {{0, 1, 0}, "error: Modbus TCP read failed: unexpected end of stream"},
  };
  for (const auto& c : cases) {
    raw_tcp_peer controller(tcp_script{.request_complete = complete, .reply = c.reply});
    EXPECT_EQ(read_light("modbus_tcp",
                         R"({"host":"127.0.0.1:)" + std::to_string(controller.port()) + R"("})"),
              c.expected);
  }
}

TEST(ReadBackModbusTcp, RawAsciiStatusCommand) {
  using velmor::testing::raw_tcp_peer;
  using velmor::testing::tcp_script;
  for (const auto& [reply, expected] : {std::pair<std::string, std::string>{"R2=1\r\n", "on"},
                                        {"R2=0\r\n", "off"},
                                        {"", "error: TCP read failed: no reply"}}) {
    raw_tcp_peer controller(tcp_script{
        .request_complete = [](std::span<const std::uint8_t> got) { return got.size() >= 5; },
        .reply = bytes(reply.begin(), reply.end())});
    const auto config = R"({"host":"127.0.0.1:)" + std::to_string(controller.port()) +
                        R"(","protocol":"raw_ascii","coil":"2","command":"R{channel}={state}",)"
                        R"("status_command":"R{channel}?\\r\\n","status_on_text":"R2=1"})";
    EXPECT_EQ(read_light("modbus_tcp", config), expected) << reply;
    const auto sent = controller.wait_for_finished(1, 5s);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::string(sent[0].begin(), sent[0].end()), "R2?\r\n");  // no switching command
  }
}

TEST(ReadBackMqtt, RetainedStateOnOffMalformedAndUnreachable) {
  velmor::testing::mosquitto_broker broker;
  const std::string address = "127.0.0.1:" + std::to_string(broker.port());
  // The device keeps its state retained on its own topic; publishing it here plays the device.
  const auto device_reports = [&](const std::string& payload) {
    const auto cfg = json::parse(R"({"broker":")" + address +
                                 R"(","topic":"stat/t1/POWER","retain":"true","payload_on":")" +
                                 payload + R"("})");
    ASSERT_EQ(velmor::light::mqtt::toggle(cfg, true), velmor::light::outcome{});
  };
  const auto config =
      R"({"broker":")" + address + R"(","topic":"cmnd/t1/POWER","state_topic":"stat/t1/POWER"})";
  velmor::testing::mqtt_subscriber commands(broker.port(), "cmnd/#");

  device_reports("ON");
  EXPECT_EQ(read_light("mqtt", config), "on");
  device_reports("off");  // as Shelly writes it
  EXPECT_EQ(read_light("mqtt", config), "off");
  device_reports("BLINK");
  EXPECT_EQ(read_light("mqtt", config), "error: MQTT: unrecognised state \"BLINK\"");
  // Reading published nothing on the command topic.
  EXPECT_FALSE(commands.next(300ms).has_value());

  EXPECT_TRUE(read_light("mqtt", R"({"broker":"127.0.0.1:)" + closed_port() +
                                     R"(","topic":"c","state_topic":"s"})")
                  .starts_with("error: MQTT connect failed: "));
}

TEST(ReadBackMqtt, NextMessageWhenNothingIsRetainedAndSilenceTimesOut) {
  velmor::testing::mosquitto_broker broker;
  const std::string address = "127.0.0.1:" + std::to_string(broker.port());
  const auto config =
      R"({"broker":")" + address + R"(","topic":"cmnd/t2/POWER","state_topic":"stat/t2/POWER"})";
  // A device that reports without retain: the read takes its next report.
  auto pending = std::async(std::launch::async, [&] { return read_light("mqtt", config); });
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(velmor::light::mqtt::toggle(
                json::parse(R"({"broker":")" + address + R"(","topic":"stat/t2/POWER"})"), true),
            velmor::light::outcome{});
  EXPECT_EQ(pending.get(), "on");
  // Nobody reports: the read ends after its time-out with a text saying so.
  EXPECT_EQ(read_light("mqtt", config), "error: MQTT: no state on stat/t2/POWER within 5 seconds");
}

TEST(ReadBackHttpRelay, ShellyAndTasmotaStatusShapes) {
  using velmor::testing::canned_response;
  using velmor::testing::recorded_request;
  std::string shelly_body = R"({"ison":true,"has_timer":false})";
  std::string tasmota_body = R"({"POWER1":"OFF"})";
  std::mutex bodies;
  velmor::testing::http_peer device([&](const recorded_request& req) {
    const std::lock_guard lock(bodies);
    if (req.target == "/relay/0") return canned_response{.body = shelly_body};
    if (req.target == "/cm?cmnd=Power1") return canned_response{.body = tasmota_body};
    if (req.target == "/status?pin=1") return canned_response{.body = "relay 1 is ON"};
    return canned_response{.status = 500};
  });
  const auto shelly = R"({"preset":"shelly","url":")" + device.base_url() + R"("})";
  const auto tasmota = R"({"preset":"tasmota","url":")" + device.base_url() + R"("})";
  EXPECT_EQ(read_light("http_relay", shelly), "on");
  EXPECT_EQ(read_light("http_relay", tasmota), "off");
  {
    const std::lock_guard lock(bodies);
    shelly_body = R"({"ison":false})";
    tasmota_body = R"({"POWER":"ON"})";
  }
  EXPECT_EQ(read_light("http_relay", shelly), "off");
  EXPECT_EQ(read_light("http_relay", tasmota), "on");
  {
    const std::lock_guard lock(bodies);
    shelly_body = "<html>busy</html>";
    tasmota_body = R"({"Command":"Unknown"})";
  }
  EXPECT_EQ(read_light("http_relay", shelly), "error: Relay status is not JSON: syntax error");
  EXPECT_EQ(read_light("http_relay", tasmota), "error: Relay status has no POWER state");
  EXPECT_EQ(read_light("http_relay", R"({"preset":"generic","url":")" + device.base_url() +
                                         R"(","status_url":")" + device.base_url() +
                                         R"(/status?pin={pin}","status_on_text":"is ON"})"),
            "on");
  EXPECT_EQ(read_light("http_relay",
                       R"({"preset":"shelly","url":")" + device.base_url() + R"(","pin":"5"})"),
            "error: HTTP 500 Internal Server Error");
  // Every request was a status request: nothing was switched.
  for (const auto& req : device.requests()) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target.find("turn="), std::string::npos) << req.target;
    EXPECT_EQ(req.target.find("%20"), std::string::npos) << req.target;
  }
  // A generic sketch cannot report: no request at all.
  const auto before = device.connections();
  EXPECT_EQ(read_light("http_relay", R"({"url":")" + device.base_url() + R"("})"), "unknown");
  EXPECT_EQ(device.connections(), before);

  EXPECT_TRUE(read_light("http_relay",
                         R"({"preset":"shelly","url":"http://127.0.0.1:)" + closed_port() + R"("})")
                  .starts_with("error: HTTP connect failed: "));
}

bytes framed(bytes body) {
  const auto crc = velmor::light::serial_relay::crc16_modbus(body);
  body.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  body.push_back(static_cast<std::uint8_t>(crc >> 8));
  return body;
}

TEST(ReadBackSerial, ModbusRtuBoardAnswersOnOffAndMalformed) {
  velmor::testing::serial_pty_pair pty;
  const auto config = R"({"port_name":")" + pty.port() + R"(","channel":"2","unit_id":"1"})";
  const struct {
    bytes reply;
    std::string expected;
  } cases[] = {
      {framed({0x01, 0x01, 0x01, 0x01}), "on"},
      {framed({0x01, 0x01, 0x01, 0x00}), "off"},
      {{0x01, 0x01, 0x01, 0x01, 0xBA, 0xD0}, "error: Serial relay: reply CRC mismatch"},
      {framed({0x01, 0x81, 0x02}), "error: Modbus RTU exception code 0x02"},
  };
  for (const auto& c : cases) {
    auto board = std::async(std::launch::async, [&] {
      const auto query = pty.read_board(8, 3s);
      pty.write_board(c.reply);
      return query;
    });
    EXPECT_EQ(read_light("serial_relay", config), c.expected);
    // The board was asked for coil 2 with Read Coils, never told to switch.
    EXPECT_EQ(board.get(), (bytes{0x01, 0x01, 0x00, 0x02, 0x00, 0x01, 0x5C, 0x0A}));
  }
}

TEST(ReadBackSerial, SilentBoardMissingPortAndLcusStatusQuery) {
  velmor::testing::serial_pty_pair pty;
  EXPECT_EQ(read_light("serial_relay", R"({"port_name":")" + pty.port() + R"("})"),
            "error: Serial relay: no reply");
  EXPECT_EQ(pty.read_board(9, 300ms).size(), 8u);  // the unanswered query, taken off the line
  EXPECT_TRUE(read_light("serial_relay", R"({"port_name":"/nonexistent/ttyVELMOR0"})")
                  .starts_with("error: Failed to open /nonexistent/ttyVELMOR0: "));

  const auto lcus = R"({"port_name":")" + pty.port() +
                    R"(","protocol":"lcus","status_command":"\\xFF","status_on_text":"CH1:ON"})";
  for (const auto& [reply, expected] :
       {std::pair<std::string, std::string>{"CH1:ON\r\nCH2:OFF\r\n", "on"},
        {"CH1:OFF\r\nCH2:ON\r\n", "off"}}) {
    auto board = std::async(std::launch::async, [&] {
      const auto query = pty.read_board(1, 3s);
      pty.write_board(bytes(reply.begin(), reply.end()));
      return query;
    });
    EXPECT_EQ(read_light("serial_relay", lcus), expected);
    EXPECT_EQ(board.get(), bytes{0xFF});
  }
}

TEST(ReadBackDispatch, UnknownIdsAndBadSettingsAnswerWithoutIo) {
  EXPECT_EQ(read_light("zigbee", "{}"), "unknown");
  EXPECT_EQ(read_light("MODBUS_TCP", R"({"host":"127.0.0.1"})"), "unknown");
  EXPECT_EQ(read_light("modbus_tcp", "{}"), "error: Controller IP / host is required");
  EXPECT_EQ(read_light("mqtt", R"({"broker":"b"})"), "error: MQTT topic is required");
  EXPECT_EQ(read_light("tuya", "{}"), "error: Tuya requires Device ID, Access Key, and Secret Key");
  // Every driver the table lists answers a read.
  std::vector<std::string> ids;
  for (const auto& d : velmor::light::drivers()) ids.emplace_back(d.id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"http_relay", "tuya", "mqtt", "modbus_tcp", "serial_relay"}));
}

}  // namespace
