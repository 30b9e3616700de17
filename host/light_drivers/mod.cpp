#include "host/light_drivers/mod.h"

namespace velmor::light {
// Placeholder: every id behaves as unknown until the drivers land.
boost::asio::awaitable<outcome> toggle(std::string_view, const boost::json::value&, bool, runtime) {
  co_return outcome{};
}
}  // namespace velmor::light
