// What the hub shares with its sessions; outlives both through shared ownership.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "cloud/realtime/hub.h"
#include "cloud/realtime/registry.h"

namespace velmor::cloud::realtime {

class hub_state {
 public:
  hub_state(boost::asio::any_io_executor ex, options o, token_resolver r)
      : resolve_ex(std::move(ex)), opts(std::move(o)), resolve(std::move(r)) {}

  // Token look-ups may block on the store, so they run here rather than on a session's strand.
  boost::asio::any_io_executor resolve_ex;
  const options opts;
  const token_resolver resolve;
  registry rooms;
};

}  // namespace velmor::cloud::realtime
