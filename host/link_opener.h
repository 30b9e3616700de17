#pragma once
// Hands web, mail and telephone addresses to the desktop's default handler.
#include <expected>
#include <string>
#include <string_view>

#include "host/command_router.h"

namespace velmor::host {

// True for http:, https:, mailto: and tel: addresses (scheme compared without case).
bool openable_url(std::string_view url);

// Starts `xdg-open <url>` found on PATH, without a shell, and does not wait for it.
std::expected<void, std::string> open_url(std::string_view url);

// "plugin:opener|open_url" with the argument `url`, answered on the receiving thread.
void add_opener_command(command_router& router);

}  // namespace velmor::host
