/*
 * Starts socat as a child process that links two pseudo-terminals, and plays the board on one of
 * them. The constructor makes a temporary directory, has socat place its two links there, waits
 * for them and opens the board end. read_board() and write_board() share that non-blocking
 * descriptor, while the driver opens port() itself. The destructor closes the descriptor, ends
 * socat and removes the directory.
 */
#include "peers/serial_pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

#include <array>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace velmor::testing {

serial_pty_pair::serial_pty_pair() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmor-pty-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern then holds the real directory name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  const std::string a = "pty,raw,echo=0,link=" + port();
  const std::string b = "pty,raw,echo=0,link=" + board();
  std::array<char*, 4> argv{const_cast<char*>("socat"), const_cast<char*>(a.c_str()),
                            const_cast<char*>(b.c_str()), nullptr};
  if (::posix_spawnp(&pid_, "socat", nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start socat");
  }
  // socat creates the links some time after the spawn returns; this waits about 2 seconds at most
  // (200 * 10 ms).
  for (int i = 0; i < 200; ++i) {
    if (std::filesystem::exists(port()) && std::filesystem::exists(board())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  board_fd_ = ::open(board().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (board_fd_ < 0) throw std::runtime_error("socat pty pair did not appear");
  // Raw mode keeps the terminal layer from echoing, translating or holding back binary bytes until
  // a newline.
  termios tio{};
  ::tcgetattr(board_fd_, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(board_fd_, TCSANOW, &tio);
}

serial_pty_pair::~serial_pty_pair() {
  if (board_fd_ >= 0) ::close(board_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child, so no zombie stays behind.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::uint8_t> serial_pty_pair::read_board(std::size_t count,
                                                      std::chrono::milliseconds timeout) {
  std::vector<std::uint8_t> out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{board_fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check above.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    std::array<std::uint8_t, 4096> chunk{};
    // Never takes more than is still missing: with count 8 and 5 bytes read, it asks for 3 and
    // leaves the rest for the next call.
    const ssize_t n = ::read(board_fd_, chunk.data(), std::min(chunk.size(), count - out.size()));
    if (n > 0) out.insert(out.end(), chunk.begin(), chunk.begin() + n);
  }
  return out;
}

void serial_pty_pair::write_board(const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::write(board_fd_, bytes.data() + sent, bytes.size() - sent);
    if (n > 0) {
      // A write may take only part of the bytes; the next round continues from sent.
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      throw std::runtime_error("writing to the board end failed");
    }
  }
}

}  // namespace velmor::testing
