/*
 * Opens an address in the desktop's default program once its scheme has passed a fixed list. The
 * router command takes `url` from its arguments and calls open_url, which checks it with
 * openable_url before starting a child process. Failures travel back as text.
 */
#include "host/link_opener.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <sys/stat.h>

#include <glib.h>

#include "host/command_args.h"
#include "host/private_files.h"

namespace velmor::host {

namespace json = boost::json;

bool openable_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 can be in a signed char.
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::array allowed{"http", "https", "mailto", "tel"};
  return std::ranges::find(allowed, scheme) != allowed.end();
}

std::expected<void, std::string> open_url(std::string_view url) {
  if (!openable_url(url)) {
    return std::unexpected("Not allowed to open url " + std::string(url) +
                           ": only http, https, mailto and tel addresses are opened");
  }
  // argv needs writable char pointers, so both strings are local copies that outlive the spawn
  // call.
  std::string program = "xdg-open";
  std::string address(url);
  std::array<char*, 3> argv{program.data(), address.data(), nullptr};
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the child itself: no zombie, no wait.
  // The browser or mail program it starts keeps the user's umask, not the hall's private one.
  const auto restore_umask = [](gpointer) { ::umask(static_cast<mode_t>(user_umask())); };
  // False means the child could not be started, for instance when xdg-open is not on PATH. Its
  // later exit status is not seen here.
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, restore_umask, nullptr,
                     nullptr, &error)) {
    std::string message =
        "Failed to open url " + address + ": " + (error ? error->message : "unknown error");
    // Freed only after the message has copied its text.
    g_clear_error(&error);
    return std::unexpected(message);
  }
  return {};
}

void add_opener_command(command_router& router) {
  static constexpr std::string_view name = "plugin:opener|open_url";
  router.add_immediate(std::string(name), [](const json::object& args) -> command_result {
    auto url = arg_string(args, "url", name);
    if (!url) return std::unexpected(url.error());
    if (auto opened = open_url(*url); !opened) return std::unexpected(opened.error());
    return json::value(nullptr);
  });
}

}  // namespace velmor::host
