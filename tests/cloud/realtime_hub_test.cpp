// The realtime hub on a loopback port, driven by a plain WebSocket client that speaks the
// Engine.IO / Socket.IO text packets by hand, so every byte on the wire is under the test's
// control.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>

#include "cloud/realtime/hub.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using velmor::cloud::realtime::hub;
using velmor::cloud::realtime::options;

// The hub behind a minimal HTTP front: read one request, hand the connection over.
class server {
 public:
  // Port 0 lets the system pick a free port. The first accept is queued before the threads start,
  // and with two threads handlers of different connections can run at the same time.
  explicit server(options opts)
      : hub_(ioc_.get_executor(), opts, resolve),
        acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
    do_accept();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~server() {
    hub_.shutdown();
    net::post(ioc_, [this] { acceptor_.close(); });
    work_.reset();
    // This makes both run() calls return without waiting for queued handlers, so the posted close
    // may not run, and acceptor_ then closes in its own destructor.
    ioc_.stop();
    // The threads use ioc_ and the hub, so they must end before the members are destroyed.
    // Destroying a joinable std::thread would also terminate the program.
    for (auto& t : threads_) t.join();
  }
  [[nodiscard]] unsigned short port() const { return acceptor_.local_endpoint().port(); }
  hub& realtime() { return hub_; }

 private:
  static std::optional<velmor::cloud::realtime::membership> resolve(std::string_view token) {
    // Two tokens lead to biz-a so that a room can have two members. The map is const after its
    // first use, so lookups from several threads need no lock, and std::less<> lets find take the
    // string_view as it is.
    static const std::map<std::string, std::string, std::less<>> tokens{
        {"tok-a", "biz-a"}, {"tok-a2", "biz-a"}, {"tok-b", "biz-b"}};
    auto it = tokens.find(token);
    if (it == tokens.end()) return std::nullopt;
    return velmor::cloud::realtime::membership{it->second, "family-" + it->first};
  }

  void do_accept() {
    // Each connection gets its own strand, which keeps its handlers from overlapping although two
    // threads run the context.
    acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
      // An error, such as the acceptor being closed, ends the accept loop because nothing starts
      // the next accept.
      if (ec) return;
      // The stream, buffer and request are shared with the handler, since they have to outlive
      // this function until the read is done.
      auto stream = std::make_shared<beast::tcp_stream>(std::move(s));
      auto buffer = std::make_shared<beast::flat_buffer>();
      auto req = std::make_shared<http::request<http::string_body>>();
      http::async_read(*stream, *buffer, *req,
                       [this, stream, buffer, req](beast::error_code ec, std::size_t) {
                         // The buffer is not handed over, so bytes read past the request would be
                         // lost. The client here sends no frame before its handshake has been
                         // answered.
                         if (!ec) hub_.accept(std::move(*stream), std::move(*req));
                       });
      do_accept();
    });
  }

  net::io_context ioc_;
  // Keeps run() from returning while no handler is pending. It is optional so that the destructor
  // can release it.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_{
      ioc_.get_executor()};
  hub hub_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// A WebSocket client with a background reader; frames are collected for the test to take.
class client {
 public:
  // Connects and shakes hands on the test's thread. After a refusal no reader is started, and the
  // response is kept for the test. Otherwise the first read is queued before the thread runs,
  // because run() would return at once with nothing to do.
  explicit client(unsigned short port,
                  std::string target = "/socket.io/?EIO=4&transport=websocket") {
    beast::get_lowest_layer(ws_).connect({net::ip::make_address("127.0.0.1"), port});
    ws_.handshake(response_, "127.0.0.1", target, handshake_error_);
    if (handshake_error_) return;
    do_read();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~client() {
    // Closing the socket on the reader's thread fails the pending read, which ends the read loop
    // and lets run() return for the join. No closing frame is sent.
    net::post(ioc_, [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
    if (thread_.joinable()) thread_.join();
  }

  [[nodiscard]] bool upgraded() const { return !handshake_error_; }
  [[nodiscard]] const websocket::response_type& response() const { return response_; }

  // Engine.IO pongs go out by themselves unless the test turns that off.
  void answer_pings(bool on) { answer_pings_ = on; }
  [[nodiscard]] int pings_seen() const { return pings_; }

  void send(std::string frame, bool binary = false) {
    // Posting leaves out_ to the reader's thread alone. A size of 1 means no write is under way. A
    // second frame sent meanwhile makes it 2 and waits for do_write's handler, as the stream
    // allows one write at a time.
    net::post(ioc_, [this, frame = std::move(frame), binary]() mutable {
      out_.emplace_back(std::move(frame), binary);
      if (out_.size() == 1) do_write();
    });
  }

  // The next frame, or nothing when none came in time or the connection is closed.
  std::optional<std::string> next(std::chrono::milliseconds wait = 2s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return !frames_.empty() || closed_; });
    // Tests the queue and not closed_, so frames that came before the connection closed can still
    // be taken.
    if (frames_.empty()) return std::nullopt;
    auto f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }

  bool wait_closed(std::chrono::milliseconds wait = 3s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return closed_; });
  }

  std::string open_and_join_namespace() {
    auto open = next();
    // ASSERT works only in functions returning void, so these checks are EXPECT and the test goes
    // on after a failure. Both frames are consumed here, and next() then starts with what follows.
    EXPECT_TRUE(open && open->starts_with("0{")) << open.value_or("<none>");
    send("40/sync,");
    auto connected = next();
    EXPECT_TRUE(connected && connected->starts_with("40/sync,{\"sid\":"))
        << connected.value_or("<none>");
    return open.value_or("");
  }

 private:
  void do_read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      // Guards frames_ and closed_ against the test's thread. The calls below are fine under the
      // lock: send only posts, and async_read returns before its handler runs.
      std::lock_guard lock(mu_);
      if (ec) {
        closed_ = true;
        cv_.notify_all();
        return;
      }
      std::string frame = beast::buffers_to_string(buffer_.data());
      // A read appends to the buffer, so without this the next frame would begin with the text of
      // this one.
      buffer_.clear();
      // Pings are counted and kept out of frames_, so they never get in the way of a test that
      // waits for an event.
      if (frame == "2") {
        ++pings_;
        if (answer_pings_) send("3");
      } else {
        frames_.push_back(std::move(frame));
        cv_.notify_all();
      }
      do_read();
    });
  }

  void do_write() {
    // The text or binary mode stays set on the stream, so it is set again for each frame. The
    // frame stays in out_ until the handler, because the write refers to its memory, and adding to
    // the back of a deque does not move it.
    ws_.binary(out_.front().second);
    ws_.async_write(net::buffer(out_.front().first), [this](beast::error_code ec, std::size_t) {
      out_.pop_front();
      if (!ec && !out_.empty()) do_write();
    });
  }

  net::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_{ioc_};
  websocket::response_type response_;
  beast::error_code handshake_error_;
  beast::flat_buffer buffer_;
  std::deque<std::pair<std::string, bool>> out_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;
  // Set on any read error, whether the server closed in good order or the connection just broke.
  bool closed_ = false;
  // The reader's thread and the test's thread both use this flag and the ping count without taking
  // mu_, hence the atomics.
  std::atomic<bool> answer_pings_{true};
  std::atomic<int> pings_{0};
};

// With a minute between pings, none falls into a test that finishes sooner.
const options quiet{std::chrono::milliseconds(60000), std::chrono::milliseconds(60000), 1000000};

std::string join_packet(std::string_view token) {
  // The token is pasted in without escaping, so it must hold no quotes or backslashes.
  return R"(42/sync,["join_business",{"token":")" + std::string(token) + R"("}])";
}

// Joining completes out of band (the token is looked up off the connection's strand), so the test
// publishes probes until one arrives.
void join(server& s, client& c, std::string_view token, const std::string& business) {
  c.send(join_packet(token));
  // Up to 100 probes with 50 ms of waiting each, about five seconds in all. A probe published
  // before the join lands reaches nobody.
  for (int i = 0; i < 100; ++i) {
    s.realtime().publish_local(business, {{"probe", i}});
    if (auto f = c.next(50ms)) {
      ASSERT_TRUE(f->find("\"probe\"") != std::string::npos) << *f;
      // Reads until 100 ms pass in silence, so the next frame a test sees is its own and not a
      // late probe.
      while (c.next(100ms)) {
      }  // a probe published while the join landed may follow
      return;
    }
  }
  FAIL() << "never joined " << business;
}

json::value event_of(const std::string& frame) {
  EXPECT_TRUE(frame.starts_with("42/sync,")) << frame;
  // Skips the eight characters of "42/sync,". What is left is an array with the event name at 0
  // and its argument at 1.
  return json::parse(std::string_view(frame).substr(8));
}

TEST(RealtimeHub, OpensWithTheConfiguredTimingsAndOnlyServesSync) {
  // Three different values, so that options swapped on their way into the open packet would show.
  server s({std::chrono::milliseconds(60000), std::chrono::milliseconds(45000), 4096});
  client c(s.port());
  ASSERT_TRUE(c.upgraded());
  auto open = c.next();
  ASSERT_TRUE(open && open->front() == '0');
  auto o = json::parse(open->substr(1)).as_object();
  EXPECT_EQ(o.at("sid").as_string().size(), 20u);
  EXPECT_EQ(o.at("upgrades"), json::array{});
  EXPECT_EQ(o.at("pingInterval"), 60000);
  EXPECT_EQ(o.at("pingTimeout"), 45000);
  EXPECT_EQ(o.at("maxPayload"), 4096);

  for (std::string nsp : {"/other", "/"}) {
    c.send(nsp == "/" ? "40" : "40" + nsp + ",");
    auto reply = c.next();
    ASSERT_TRUE(reply);
    // The root namespace is left out of a packet along with its comma, so "/" is refused with
    // "44{...}" and "/other" with "44/other,{...}".
    std::string prefix = nsp == "/" ? "44" : "44" + nsp + ",";
    EXPECT_EQ(*reply, prefix + R"({"message":"Invalid namespace"})");
  }
  c.send("40/sync,{}");
  auto connected = c.next();
  ASSERT_TRUE(connected && connected->starts_with("40/sync,"));
  EXPECT_EQ(json::parse(connected->substr(8)).as_object().at("sid").as_string().size(), 20u);
}

TEST(RealtimeHub, RoomsDeliverOnlyToTheirBusiness) {
  server s(quiet);
  client a1(s.port()), a2(s.port()), b(s.port()), idle(s.port());
  for (client* c : {&a1, &a2, &b, &idle}) c->open_and_join_namespace();
  join(s, a1, "tok-a", "biz-a");
  join(s, a2, "tok-a2", "biz-a");
  join(s, b, "tok-b", "biz-b");
  while (a1.next(100ms)) {
  }  // a2's join probes went to a1 as well

  json::object update{
      {"senderDeviceId", "dev-1"}, {"currentVersion", "7"}, {"operations", json::array{}}};
  s.realtime().publish_local("biz-a", update);
  s.realtime().publish_local("biz-b", {{"currentVersion", "b"}});
  s.realtime().publish_local("biz-unknown", {{"currentVersion", "x"}});

  for (client* c : {&a1, &a2}) {
    auto f = c->next();
    ASSERT_TRUE(f);
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ(event_of(*f), (json::array{"sync:update", update}));
    EXPECT_FALSE(c->next(200ms)) << "biz-a client got another business's event";
  }
  auto fb = b.next();
  ASSERT_TRUE(fb);
  EXPECT_EQ(event_of(*fb).as_array().at(1).at("currentVersion"), "b");
  EXPECT_FALSE(idle.next(200ms)) << "a socket that never joined got an event";
}

TEST(RealtimeHub, InvalidTokenDisconnectsTheNamespaceAndLeavesTheRoom) {
  server s(quiet);
  client c(s.port());
  c.open_and_join_namespace();
  join(s, c, "tok-a", "biz-a");

  // An unknown token, a join without an argument and a token that is not text must all end the
  // same way.
  for (std::string bad : {join_packet("expired"), std::string(R"(42/sync,["join_business"])"),
                          std::string(R"(42/sync,["join_business",{"token":42}])")}) {
    c.send(bad);
    EXPECT_EQ(c.next(), "41/sync,") << bad;
    s.realtime().publish_local("biz-a", {{"n", 1}});
    EXPECT_FALSE(c.next(200ms)) << "still in the room after " << bad;
    // Events outside the namespace are ignored until the client connects again.
    c.send(join_packet("tok-a"));
    // If the join just sent had been acted on or refused, its reply would arrive ahead of the one
    // to this connect.
    c.send("40/sync,");
    auto again = c.next();
    ASSERT_TRUE(again && again->starts_with("40/sync,"));
  }
  join(s, c, "tok-b", "biz-b");  // a later join moves the socket to the other business
  s.realtime().publish_local("biz-a", {{"n", 2}});
  s.realtime().publish_local("biz-b", {{"n", 3}});
  auto f = c.next();
  ASSERT_TRUE(f);
  // The biz-a event was published first, so a socket still in that room would have received 2
  // here.
  EXPECT_EQ(event_of(*f).as_array().at(1).at("n"), 3);
}

TEST(RealtimeHub, PingsKeepAnsweringClientsAndCloseSilentOnes) {
  server s({std::chrono::milliseconds(100), std::chrono::milliseconds(100), 1000000});
  client live(s.port()), silent(s.port());
  live.open_and_join_namespace();
  silent.open_and_join_namespace();
  // Has to take effect before the first ping, due 100 ms after opening, or the count of one below
  // would not hold.
  silent.answer_pings(false);

  EXPECT_TRUE(silent.wait_closed(3s)) << "a client that never answers stayed connected";
  EXPECT_EQ(silent.pings_seen(), 1);
  // Across several intervals the answering client stays up and keeps getting pings.
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(live.wait_closed(0ms));
  // The sleep alone has room for about seven intervals of 100 ms, and asking for three leaves
  // slack for a slow machine.
  EXPECT_GE(live.pings_seen(), 3);
}

TEST(RealtimeHub, MalformedPacketsAndOversizedMessagesCloseTheConnection) {
  server s({std::chrono::milliseconds(60000), std::chrono::milliseconds(60000), 512});
  struct row {
    std::string frame;
    bool binary = false;
  };
  // The last row is 600 bytes against a limit of 512. It starts with 6, which is accepted below
  // when sent alone, so its length is the point.
  const row rows[] = {
      {""},
      {"9"},
      {"0"},
      {"4"},
      {"4x"},
      {"42/sync,["},
      {"42/sync,{}"},
      {"41/sync,{}"},
      {"451-/sync,[\"e\",{}]"},
      {"42", true},
      {std::string(600, '6')},
  };
  for (const auto& r : rows) {
    // Each row needs its own connection, since the one before has been closed.
    client c(s.port());
    c.open_and_join_namespace();
    c.send(r.frame, r.binary);
    EXPECT_TRUE(c.wait_closed()) << "still open after " << r.frame.substr(0, 20)
                                 << (r.binary ? " (binary)" : "");
  }
  // Within the limit, noise the protocol allows is not fatal.
  client c(s.port());
  c.open_and_join_namespace();
  for (std::string ok :
       {"6", "3", "43/sync,1[]", "42/sync,[\"unknown_event\",1]", "42/elsewhere,[\"x\"]"})
    c.send(ok);
  c.send("40/other,");
  // This is the first frame to arrive, so none of the packets above drew a reply or closed the
  // connection.
  EXPECT_EQ(c.next(), R"(44/other,{"message":"Invalid namespace"})");
}

TEST(RealtimeHub, RefusesOtherProtocolsAndTransportsWithAJsonError) {
  server s(quiet);
  for (std::string target : {"/socket.io/?EIO=3&transport=websocket",
                             "/socket.io/?EIO=4&transport=polling", "/socket.io/?EIO=4"}) {
    client c(s.port(), target);
    EXPECT_FALSE(c.upgraded()) << target;
    EXPECT_EQ(c.response().result(), http::status::bad_request) << target;
    auto body = json::parse(c.response().body()).as_object();
    EXPECT_EQ(body.at("statusCode"), 400);
    EXPECT_TRUE(body.at("message").is_string());
  }
}

TEST(RealtimeHub, ConcurrentPublishersReachEveryJoinedClientInOrder) {
  server s(quiet);
  client c(s.port());
  c.open_and_join_namespace();
  join(s, c, "tok-a", "biz-a");
  constexpr int publishers = 4, each = 250;
  std::vector<std::thread> threads;
  for (int p = 0; p < publishers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < each; ++i) s.realtime().publish_local("biz-a", {{"p", p}, {"i", i}});
    });
  }
  // Clients come and go in other rooms meanwhile.
  for (int i = 0; i < 20; ++i) {
    client other(s.port());
    other.open_and_join_namespace();
    other.send(join_packet("tok-b"));
  }
  // Joined before the first ASSERT below, which could leave the test while the threads are still
  // joinable.
  for (auto& t : threads) t.join();
  std::vector<int> last(publishers, -1);
  for (int n = 0; n < publishers * each; ++n) {
    auto f = c.next();
    ASSERT_TRUE(f) << "lost updates after " << n;
    auto arg = event_of(*f).as_array().at(1).as_object();
    auto p = arg.at("p").to_number<int>();
    auto i = arg.at("i").to_number<int>();
    // Order holds within one publisher, while the four may interleave freely. Starting from -1,
    // each must count 0, 1, 2 without a gap, so 1000 frames that pass mean nothing was lost or
    // repeated.
    EXPECT_EQ(i, last[p] + 1) << "publisher " << p << " out of order";
    last[p] = i;
  }
}

TEST(RealtimeHub, ShutdownSendsClientsAwayAndRefusesNewOnes) {
  server s(quiet);
  client c(s.port());
  c.open_and_join_namespace();
  // The server's destructor calls this again, so a second shutdown has to be harmless.
  s.realtime().shutdown();
  EXPECT_TRUE(c.wait_closed());
  client late(s.port());
  // Only the reader sets closed_, and it starts after a successful handshake. The late client must
  // therefore be upgraded first and then dropped.
  EXPECT_TRUE(late.wait_closed()) << "a connection after shutdown was kept";
}

}  // namespace
