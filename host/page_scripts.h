#pragma once
// Scripts the host injects at document start into its own pages.
#include <string_view>

namespace velmor::host {

// The JavaScript world that alone holds the command channel; the page's own world cannot post to
// it.
inline constexpr std::string_view channel_world = "velmor";
inline constexpr std::string_view channel_name = "velmor";
inline constexpr std::string_view app_origin = "velmor://app";
inline constexpr std::string_view app_url = "velmor://app/";

// Page world: defines window.__VELMOR_HOST__.invoke(cmd, args).
extern const std::string_view page_bridge_script;
// Channel world: relays invoke calls to the host and runs the link opener's click handler.
extern const std::string_view channel_world_script;

}  // namespace velmor::host
