// One realtime connection: a WebSocket carrying Engine.IO packets, with the Socket.IO namespace
// "/sync" on top. The session owns its stream; every handler runs on its strand, and at most one
// write is in flight, the rest waiting in a queue.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "cloud/realtime/hub_state.h"
#include "cloud/realtime/protocol.h"
#include "cloud/util/log.h"

namespace velmor::cloud::realtime {

inline constexpr std::string_view sync_namespace = "/sync";

template <class Next>
class session final : public connection {
 public:
  using request = boost::beast::http::request<boost::beast::http::string_body>;

  session(Next&& next, std::shared_ptr<hub_state> hub)
      : ws_(std::move(next)),
        strand_(boost::asio::make_strand(ws_.get_executor())),
        timer_(strand_),
        member_timer_(strand_),
        hub_(std::move(hub)) {}

  void start(request req) {
    req_ = std::move(req);
    boost::asio::dispatch(strand_, [self = self()] { self->do_accept(); });
  }

  void deliver(std::shared_ptr<const std::string> frame) override {
    boost::asio::post(strand_, [self = self(), frame = std::move(frame)]() mutable {
      if (self->joined_) self->send(std::move(frame));
    });
  }

  void go_away() override {
    boost::asio::post(strand_, [self = self()] {
      self->close({boost::beast::websocket::close_code::going_away, "server shutting down"});
    });
  }

  void expel() override {
    boost::asio::post(strand_, [self = self()] {
      if (!self->joined_ || self->closing_) return;
      util::log_line("realtime: a socket left its room: its token was revoked");
      self->send(protocol::encode_disconnect(sync_namespace));
      self->leave_namespace();
    });
  }

 private:
  enum class phase { idle, awaiting_pong, closing };

  std::shared_ptr<session> self() { return std::static_pointer_cast<session>(shared_from_this()); }

  template <class F>
  auto on_strand(F&& f) {
    return boost::asio::bind_executor(strand_, std::forward<F>(f));
  }

  void do_accept() {
    namespace websocket = boost::beast::websocket;
    // The WebSocket layer keeps its own time-outs; the TCP stream's would cut idle connections.
    boost::beast::get_lowest_layer(ws_).expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(boost::beast::role_type::server);
    timeouts.handshake_timeout = std::chrono::seconds(10);
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(boost::beast::http::field::server, "velmor-cloud");
    }));
    ws_.read_message_max(hub_->opts.max_payload);
    ws_.async_accept(
        req_, on_strand([self = self()](boost::beast::error_code ec) { self->on_accept(ec); }));
  }

  void on_accept(boost::beast::error_code ec) {
    req_ = {};
    if (ec) return;  // the peer went away during the upgrade
    if (!hub_->rooms.add(self())) {
      close({boost::beast::websocket::close_code::going_away, "server shutting down"});
      do_read();
      return;
    }
    registered_ = true;
    send(protocol::encode_open(protocol::random_id(), hub_->opts.ping_interval,
                               hub_->opts.ping_timeout, hub_->opts.max_payload));
    arm(hub_->opts.ping_interval, phase::idle);
    arm_join_deadline();
    do_read();
  }

  void do_read() {
    ws_.async_read(buffer_, on_strand([self = self()](boost::beast::error_code ec, std::size_t) {
                     self->on_read(ec);
                   }));
  }

  void on_read(boost::beast::error_code ec) {
    if (ec) {  // closed, aborted, reset, too big: the connection is over in every case
      end();
      return;
    }
    if (!closing_) {
      bool ok = ws_.got_text();
      if (ok) {
        auto data = buffer_.cdata();
        ok = handle_frame({static_cast<const char*>(data.data()), data.size()});
      }
      if (!ok) {
        util::log_line("realtime: closed a connection that sent a malformed packet");
        close({boost::beast::websocket::close_code::policy_error, "parse error"});
      }
    }
    buffer_.clear();
    do_read();
  }

  // False when the frame is not a packet this server understands.
  bool handle_frame(std::string_view frame) {
    auto packet = protocol::decode_engine(frame);
    if (!packet) return false;
    switch (packet->type) {
      case protocol::engine_type::pong:
        if (phase_ == phase::awaiting_pong) arm(hub_->opts.ping_interval, phase::idle);
        return true;
      case protocol::engine_type::ping:  // older clients probe; answer in kind
        send("3" + std::string(packet->data));
        return true;
      case protocol::engine_type::close:
        close({boost::beast::websocket::close_code::normal, ""});
        return true;
      case protocol::engine_type::message:
        return handle_socket_packet(packet->data);
      case protocol::engine_type::upgrade:
      case protocol::engine_type::noop:
        return true;
      case protocol::engine_type::open:
        return false;
    }
    return false;
  }

  bool handle_socket_packet(std::string_view text) {
    auto packet = protocol::decode_socket(text);
    if (!packet) return false;
    const bool ours = packet->nsp == sync_namespace;
    switch (packet->type) {
      case protocol::socket_type::connect:
        if (!ours) {
          send(protocol::encode_connect_error(packet->nsp, "Invalid namespace"));
          return true;
        }
        if (!connected_) {
          connected_ = true;
          socket_id_ = protocol::random_id();
        }
        send(protocol::encode_connect(sync_namespace, socket_id_));
        return true;
      case protocol::socket_type::disconnect:
        if (ours) leave_namespace();
        return true;
      case protocol::socket_type::event:
        if (const auto& data = packet->data; ours && connected_ && data) on_event(*data);
        return true;
      default:  // acknowledgements and errors from a client ask nothing of this server
        return true;
    }
  }

  void on_event(const boost::json::value& data) {
    const auto& args = data.get_array();
    const auto* name = args.front().if_string();
    if (name == nullptr || *name != "join_business") return;  // the client emits nothing else
    std::string token;
    if (args.size() > 1) {
      if (const auto* o = args[1].if_object()) {
        if (const auto* t = o->if_contains("token"); t && t->is_string()) token = t->get_string();
      }
    }
    const std::uint64_t gen = ++join_gen_;
    if (token.empty()) {
      on_resolved(gen, std::nullopt);
      return;
    }
    boost::asio::post(hub_->resolve_ex, [self = self(), token = std::move(token), gen] {
      std::optional<membership> business;
      try {
        business = self->hub_->resolve(token);
      } catch (...) {
        // A store failure cannot vouch for the token; the client falls back to polling.
      }
      boost::asio::post(self->strand_, [self, gen, business = std::move(business)] {
        self->on_resolved(gen, business);
      });
    });
  }

  void on_resolved(std::uint64_t gen, const std::optional<membership>& business) {
    if (closing_ || !connected_ || gen != join_gen_) return;  // superseded or gone meanwhile
    if (business && !business->business_id.empty()) {
      hub_->rooms.join(this, business->business_id, business->family_id);
      joined_ = true;
      arm_member_timer(business->expires_at);
      util::log_line("realtime: a socket joined its business room");
      return;
    }
    util::log_line("realtime: join_business refused: invalid or expired token");
    send(protocol::encode_disconnect(sync_namespace));
    leave_namespace();
  }

  void leave_namespace() {
    connected_ = false;
    joined_ = false;
    ++join_gen_;
    hub_->rooms.leave(this);
    arm_join_deadline();
  }

  // Out of a room, a socket has join_timeout to join one; in a room, it stays until its token
  // expires. Both run on the one membership timer.
  void arm_join_deadline() {
    if (closing_) return;
    arm_membership(hub_->opts.join_timeout);
  }

  void arm_member_timer(std::chrono::system_clock::time_point expires_at) {
    const auto left = expires_at - std::chrono::system_clock::now();
    // A far expiry (the default, "never") would overflow the steady clock's arithmetic.
    if (left > std::chrono::hours(24 * 365)) {
      ++member_gen_;
      member_timer_.cancel();
      return;
    }
    arm_membership(std::max(std::chrono::steady_clock::duration::zero(),
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(left)));
  }

  void arm_membership(std::chrono::steady_clock::duration after) {
    const std::uint64_t gen = ++member_gen_;
    member_timer_.expires_after(after);
    member_timer_.async_wait([self = self(), gen](boost::beast::error_code ec) {
      if (ec || gen != self->member_gen_ || self->closing_) return;
      self->on_membership_timer();
    });
  }

  void on_membership_timer() {
    if (joined_) {
      // The client opens a new channel and joins with its renewed token.
      util::log_line("realtime: a socket left its room: its token expired");
      send(protocol::encode_disconnect(sync_namespace));
      leave_namespace();
      return;
    }
    util::log_line("realtime: closed a connection that never joined a business");
    close({boost::beast::websocket::close_code::policy_error, "join timeout"});
  }

  void send(std::string frame) { send(std::make_shared<const std::string>(std::move(frame))); }

  void send(std::shared_ptr<const std::string> frame) {
    if (closing_) return;
    queued_bytes_ += frame->size();
    queue_.push_back(std::move(frame));
    // A client that stops reading would otherwise make the server hold every update for it.
    if (queued_bytes_ > std::max<std::size_t>(16u << 20, 4 * hub_->opts.max_payload)) {
      util::log_line("realtime: closed a connection that stopped reading");
      close({boost::beast::websocket::close_code::try_again_later, "too slow"});
      return;
    }
    if (!writing_) do_write();
  }

  void do_write() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(*queue_.front()),
                    on_strand([self = self()](boost::beast::error_code ec, std::size_t) {
                      self->on_write(ec);
                    }));
  }

  void on_write(boost::beast::error_code ec) {
    writing_ = false;
    queued_bytes_ -= queue_.front()->size();
    queue_.pop_front();
    if (ec) {
      abort();
      return;
    }
    if (!queue_.empty()) do_write();
  }

  // Starts the closing handshake; a peer that does not finish it in time is cut off.
  void close(boost::beast::websocket::close_reason reason) {
    if (closing_) return;
    closing_ = true;
    deregister();
    if (writing_) {
      // The frame in flight stays until its write completes; nothing queued after it is sent.
      while (queue_.size() > 1) {
        queued_bytes_ -= queue_.back()->size();
        queue_.pop_back();
      }
    } else {
      queue_.clear();
      queued_bytes_ = 0;
    }
    ++member_gen_;
    member_timer_.cancel();
    arm(std::chrono::seconds(5), phase::closing);
    ws_.async_close(reason, on_strand([self = self()](boost::beast::error_code) {}));
  }

  void abort() {
    closing_ = true;
    deregister();
    member_timer_.cancel();
    boost::beast::error_code ignored;
    boost::beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void end() {
    closing_ = true;
    deregister();
    timer_.cancel();
    member_timer_.cancel();
  }

  void deregister() {
    if (!registered_) return;
    registered_ = false;
    joined_ = false;
    hub_->rooms.remove(this);
  }

  void arm(std::chrono::steady_clock::duration after, phase next) {
    phase_ = next;
    const std::uint64_t gen = ++timer_gen_;
    timer_.expires_after(after);
    timer_.async_wait(
        [self = self(), gen](boost::beast::error_code ec) { self->on_timer(ec, gen); });
  }

  void on_timer(boost::beast::error_code ec, std::uint64_t gen) {
    if (ec || gen != timer_gen_) return;
    switch (phase_) {
      case phase::idle:
        send(protocol::encode_ping());
        arm(hub_->opts.ping_timeout, phase::awaiting_pong);
        break;
      case phase::awaiting_pong:
        util::log_line("realtime: closed a connection whose pong is late");
        close({boost::beast::websocket::close_code::normal, "ping timeout"});
        break;
      case phase::closing:
        abort();
        break;
    }
  }

  boost::beast::websocket::stream<Next> ws_;
  // A strand held as any_io_executor: Beast's saved handlers need the type-erased form.
  boost::asio::any_io_executor strand_;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer member_timer_;
  std::shared_ptr<hub_state> hub_;
  request req_;
  boost::beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool registered_ = false;
  bool connected_ = false;  // the client is in "/sync"
  bool joined_ = false;     // and in its business's room
  std::string socket_id_;
  std::uint64_t join_gen_ = 0;
  std::uint64_t timer_gen_ = 0;
  std::uint64_t member_gen_ = 0;
  phase phase_ = phase::idle;
};

}  // namespace velmor::cloud::realtime
