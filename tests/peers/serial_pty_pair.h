#pragma once
// Two linked pseudo-terminals made by socat: what is written to one end arrives at the other,
// like a relay board on a serial line. Stopped when dropped.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace velmor::testing {

class serial_pty_pair {
 public:
  serial_pty_pair();
  serial_pty_pair(const serial_pty_pair&) = delete;
  serial_pty_pair& operator=(const serial_pty_pair&) = delete;
  ~serial_pty_pair();

  // The end the driver opens, and the end the test reads as the "board".
  [[nodiscard]] std::string port() const { return (dir_ / "port").string(); }
  [[nodiscard]] std::string board() const { return (dir_ / "board").string(); }

  // Reads from the board end until `count` bytes arrived or `timeout` passed.
  std::vector<std::uint8_t> read_board(std::size_t count, std::chrono::milliseconds timeout);

  // Writes a reply from the board end, as the board answering a query.
  void write_board(const std::vector<std::uint8_t>& bytes);

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int board_fd_ = -1;
};

}  // namespace velmor::testing
