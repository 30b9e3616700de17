/*
 * Forwards the public calls to one hub_state: new streams go with it to the accept functions, and
 * pushes, revocations and shutdown go to its registry. Sessions share ownership of that state, so
 * it can outlive the hub.
 */
#include "cloud/realtime/hub.h"

#include "cloud/realtime/accept.h"
#include "cloud/realtime/hub_state.h"
#include "cloud/realtime/protocol.h"

namespace velmor::cloud::realtime {

namespace beast = boost::beast;
namespace http = boost::beast::http;

hub::hub(boost::asio::any_io_executor ex, options opts, token_resolver resolve)
    : state_(std::make_shared<hub_state>(std::move(ex), std::move(opts), std::move(resolve))) {}

// Sessions keep themselves alive through their pending handlers, so releasing state_ would not end
// them.
hub::~hub() { shutdown(); }

void hub::accept(beast::tcp_stream stream, http::request<http::string_body> req) {
  detail::accept_plain(state_, std::move(stream), std::move(req));
}

void hub::accept(detail::tls_stream stream, http::request<http::string_body> req) {
  detail::accept_tls(state_, std::move(stream), std::move(req));
}

void hub::publish_local(const std::string& business_id, const boost::json::object& sync_update) {
  if (business_id.empty()) return;
  auto frame = std::make_shared<const std::string>(
      protocol::encode_event("/sync", "sync:update", sync_update));
  // Measures the encoded frame, prefix and namespace included, so the full update is serialized
  // first.
  if (frame->size() > state_->opts.max_payload) {
    boost::json::object bare = sync_update;
    bare.erase("operations");
    frame =
        std::make_shared<const std::string>(protocol::encode_event("/sync", "sync:update", bare));
  }
  state_->rooms.publish(business_id, frame);
}

void hub::revoke_family(const std::string& family_id) {
  // Joins may record an empty family, which an empty id would match.
  if (!family_id.empty()) state_->rooms.expel_family(family_id);
}

std::vector<std::string> hub::joined_businesses() const { return state_->rooms.rooms(); }

void hub::shutdown() { state_->rooms.shutdown(); }

}  // namespace velmor::cloud::realtime
