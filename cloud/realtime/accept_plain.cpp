/*
 * Instantiates accept_on for unencrypted TCP streams, moving the stream and request into it.
 */
#include "cloud/realtime/accept_impl.h"

namespace velmor::cloud::realtime::detail {

void accept_plain(const std::shared_ptr<hub_state>& state, beast::tcp_stream stream, request req) {
  accept_on(state, std::move(stream), std::move(req));
}

}  // namespace velmor::cloud::realtime::detail
