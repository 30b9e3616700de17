#pragma once
// The machine's default cloud address, set by whoever installed the program: the first line of
// /etc/velmor-billiard/server that is neither empty nor a "#" comment, or the VELMOR_API_URL
// environment variable over it. The page reads it like an address typed on its sign-in screen; an
// address a user stored there still goes over it.
#include <filesystem>
#include <optional>
#include <string>

namespace velmor::host {

inline constexpr const char* installed_server_file = "/etc/velmor-billiard/server";

struct installed_server {
  std::string address;
  std::string origin;  // "VELMOR_API_URL" or the file's path, for messages
};

// `environment` is the variable's value (null when unset); `file` is read when it is unset or
// blank. A value longer than 2,000 bytes or holding control characters is no address: it is
// passed over with a warning in `warning`, and the next source is asked.
std::optional<installed_server> read_installed_server(const char* environment,
                                                      const std::filesystem::path& file,
                                                      std::string* warning = nullptr);

// A statement for the page's script world that hands `address` to the page before its own
// scripts run, as a JSON string (so no text of the setting can end the statement).
std::string installed_server_script(const std::string& address);

}  // namespace velmor::host
