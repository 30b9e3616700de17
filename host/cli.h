#pragma once
// Terminal subcommands that run the host's command paths without a window, so an installer can
// check a relay before the hall opens:
//   velmor-billiard light --driver ID --config JSON (--on|--off)
//   velmor-billiard serial-ports
//   velmor-billiard backup FILE | restore FILE   (the hall's database; restore only while no window
//   runs)
//   velmor-billiard check [FILE]                 (the integrity check; 0 intact, 1 damaged)
//   velmor-billiard --help                        (all of them, and the window's options)
#include <optional>
#include <ostream>
#include <span>
#include <string_view>

namespace velmor::host {

// The text of --help: the window's options, every subcommand, files and environment.
std::string_view usage();

// The exit status when args name a subcommand (0 success, 1 failure, 2 usage or a driver id the
// dispatcher does not know); nullopt otherwise.
std::optional<int> run_cli(std::span<const std::string_view> args, std::ostream& out,
                           std::ostream& err);

}  // namespace velmor::host
