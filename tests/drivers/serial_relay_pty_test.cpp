// Serial relay driver over socat pseudo-terminal pairs: the exact frame reaches the "board",
// the port is held exclusively, and open failures name the port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <future>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "host/light_drivers/serial_relay.h"
#include "peers/serial_pty_pair.h"

namespace serial = velmor::light::serial_relay;
using namespace std::chrono_literals;
using velmor::testing::serial_pty_pair;
using bytes = std::vector<std::uint8_t>;

namespace {

boost::json::object config_for(const std::string& port, boost::json::object extra = {}) {
  boost::json::object cfg{{"port_name", port}};
  for (const auto& member : extra) cfg[member.key()] = member.value();
  return cfg;
}

TEST(SerialPty, EachProtocolDeliversExactlyItsFrame) {
  serial_pty_pair pty;
  const std::tuple<boost::json::object, bool, bytes> cases[] = {
      {{{"channel", "3"}, {"baud_rate", "115200"}},
       true,
       {0x01, 0x05, 0x00, 0x03, 0xFF, 0x00, 0x7C, 0x3A}},
      {{{"protocol", "modbus_rtu"}}, false, {0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0xCD, 0xCA}},
      {{{"protocol", "lcus"}, {"channel", "1"}, {"baud_rate", 9600}},
       true,
       {0xA0, 0x01, 0x01, 0xA2}},
      {{{"protocol", "lcus"}, {"channel", "1"}}, false, {0xA0, 0x01, 0x00, 0xA1}},
      {{{"protocol", "ascii"}, {"command", "ON{channel}"}, {"channel", "2"}},
       true,
       {'O', 'N', '2'}},
      {{{"protocol", "ascii"}, {"command", "{ON_OFF}\\r\\n"}}, false, {'O', 'F', 'F', 0x0D, 0x0A}},
      // a speed outside the classic table goes through the kernel's arbitrary-rate interface
      {{{"protocol", "lcus"}, {"baud_rate", "250000"}}, true, {0xA0, 0x01, 0x01, 0xA2}},
  };
  for (const auto& [extra, on, expected] : cases) {
    const auto label = boost::json::serialize(extra);
    ASSERT_EQ(serial::toggle(config_for(pty.port(), extra), on), velmor::light::outcome{}) << label;
    // one byte more than expected is asked for: nothing may follow the frame
    EXPECT_EQ(pty.read_board(expected.size() + 1, 300ms), expected) << label;
  }
}

TEST(SerialPty, PortHeldByAnotherSwitchFailsToOpen) {
  serial_pty_pair pty;
  // Hold the port the way a switch in progress does: an exclusive lock on an open descriptor.
  const int held = ::open(pty.port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const auto r = serial::toggle(config_for(pty.port(), {{"protocol", "lcus"}}), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to open " + pty.port() + ": Device or resource busy");
  ::close(held);
  // released, the port works again
  EXPECT_EQ(serial::toggle(config_for(pty.port(), {{"protocol", "lcus"}}), true),
            velmor::light::outcome{});
}

TEST(SerialPty, StalledLineTimesOutWhileTheSecondSwitchIsRefused) {
  serial_pty_pair pty;
  // Nobody reads the board end: a large command fills the terminal buffers and blocks.
  const auto huge = serial::parse_config(
      config_for(pty.port(), {{"protocol", "ascii"}, {"command", std::string(4 << 20, 'x')}}),
      true);
  ASSERT_TRUE(huge);
  const auto frame = serial::build_payload(*huge);
  auto first = std::async(std::launch::async, [&] { return serial::write_port(*huge, frame); });
  // The first bytes reaching the board prove the first switch holds the port.
  ASSERT_EQ(pty.read_board(1, 5s).size(), 1u);
  const auto second = serial::toggle(config_for(pty.port(), {{"protocol", "lcus"}}), true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Failed to open " + pty.port() + ": Device or resource busy");
  const auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Serial write failed: timed out");
}

TEST(SerialPty, MissingPortAndConfigurationErrors) {
  const auto missing = serial::toggle(config_for("/dev/velmor-no-such-port"), true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to open /dev/velmor-no-such-port: No such file or directory");

  const auto not_a_terminal = serial::toggle(config_for("/dev/null"), true);
  ASSERT_FALSE(not_a_terminal);
  EXPECT_TRUE(not_a_terminal.error().starts_with("Failed to open /dev/null: "))
      << not_a_terminal.error();

  serial_pty_pair pty;
  const auto zero = serial::toggle(config_for(pty.port(), {{"baud_rate", "0"}}), true);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "Failed to open " + pty.port() + ": unsupported baud rate 0");

  // a configuration error never reaches the port
  const auto blank =
      serial::toggle(config_for(pty.port(), {{"protocol", "ascii"}, {"command", " "}}), true);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "Serial ASCII command template is required");
  EXPECT_TRUE(pty.read_board(1, 300ms).empty());
}

TEST(SerialPorts, ListingAnswersAList) {
  // What exists depends on the machine; the listing must work and name device nodes.
  const auto ports = serial::list_ports();
  ASSERT_TRUE(ports) << ports.error();
  for (const auto& port : *ports) EXPECT_TRUE(port.starts_with("/dev/")) << port;
}

}  // namespace
