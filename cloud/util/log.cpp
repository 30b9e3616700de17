/*
 * Builds a complete stamped line in local memory, then writes it to stderr under a lock, so lines
 * from concurrent threads do not mix.
 */
#include "cloud/util/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace velmor::cloud::util {

void log_line(std::string_view text) {
  static std::mutex mutex;
  const auto now = std::chrono::system_clock::now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const auto secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[40];
  const auto n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  // Continues where strftime stopped, padding to three digits: 45 ms gives ".045Z ".
  std::snprintf(stamp + n, sizeof stamp - n, ".%03dZ ", static_cast<int>(ms % 1000));
  std::string line = stamp;
  // Control characters from outside input must not forge extra log lines.
  for (const char c : text) {
    // The cast keeps UTF-8 bytes from 0x80 up from counting as negative where char is signed, so
    // they pass unchanged.
    line.push_back((static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c);
  }
  line.push_back('\n');
  const std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace velmor::cloud::util
