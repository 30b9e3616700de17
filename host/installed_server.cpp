/*
 * Finds the preset server address and turns it into a script statement for the page.
 * read_installed_server asks the environment first and then the file, putting each candidate
 * through trimmed and usable; a refused value sets the warning, and a blank one is skipped
 * silently.
 */
#include "host/installed_server.h"

#include <fstream>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace velmor::host {

namespace {

constexpr std::size_t longest = 2000;

std::string_view trimmed(std::string_view s) {
  const auto blank = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(blank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blank) - first + 1);
}

// The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 text, don't count as
// negative and fall below 0x20.
bool usable(std::string_view value) {
  if (value.size() > longest) return false;
  for (const unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

std::optional<installed_server> read_installed_server(const char* environment,
                                                      const std::filesystem::path& file,
                                                      std::string* warning) {
  const auto refuse = [warning](const std::string& origin) {
    if (warning != nullptr)
      *warning = origin + " holds no usable server address (control characters or over " +
                 std::to_string(longest) + " bytes); it is passed over";
  };
  if (environment != nullptr) {
    const auto value = trimmed(environment);
    if (!value.empty()) {
      if (usable(value)) return installed_server{std::string(value), "VELMOR_API_URL"};
      refuse("VELMOR_API_URL");
    }
  }
  std::ifstream in(file);
  // A file that can't be opened skips the loop and gives nullopt without a warning of its own.
  for (std::string line; in && std::getline(in, line);) {
    const auto value = trimmed(line);
    if (value.empty() || value.front() == '#') continue;
    if (usable(value)) return installed_server{std::string(value), file.string()};
    refuse(file.string());
    // The first line with content decides: once it is refused, later lines are not tried.
    break;
  }
  return std::nullopt;
}

std::string installed_server_script(const std::string& address) {
  // The page reads the value once at start and never writes it.
  return "Object.defineProperty(window, \"__VELMOR_INSTALLED_SERVER__\", { value: " +
         boost::json::serialize(boost::json::string(address)) +
         ", enumerable: false, configurable: false, writable: false });";
}

}  // namespace velmor::host
