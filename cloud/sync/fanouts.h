#pragma once
// The two ways a committed push reaches realtime rooms.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/sync/fanout.h"

struct pg_conn;  // libpq's connection

namespace velmor::cloud::sync {

using deliver_fn =
    std::function<void(const std::string& business_id, const boost::json::object& event)>;
using revoked_fn = std::function<void(const std::string& family_id)>;
// The businesses whose rooms have sockets in this process.
using rooms_fn = std::function<std::vector<std::string>()>;

// One process owns every room: deliver right after the commit.
class local_fanout final : public fanout {
 public:
  explicit local_fanout(deliver_fn deliver) : deliver_(std::move(deliver)) {}
  std::expected<void, std::string> stage(store::connection&, const std::string&,
                                         const boost::json::object&) override {
    return {};
  }
  void committed(const std::string& business_id, const boost::json::object& event) override {
    deliver_(business_id, event);
  }

 private:
  deliver_fn deliver_;
};

// Several processes share one PostgreSQL. Every process, the pushing one included, hears of an
// event in its listener and delivers it once. A NOTIFY payload is limited to 8000 bytes: an
// event that fits travels in its notification, a larger one is stored in realtime_events and
// only its id is notified.
class postgres_fanout final : public fanout {
 public:
  // Whenever LISTEN is (re-)established, each room in `rooms` is told to pull: updates
  // committed while the listener was away were never announced here.
  postgres_fanout(std::string conninfo, deliver_fn deliver, revoked_fn revoked = {},
                  rooms_fn rooms = {});
  ~postgres_fanout() override;
  postgres_fanout(const postgres_fanout&) = delete;
  postgres_fanout& operator=(const postgres_fanout&) = delete;

  std::expected<void, std::string> stage(store::connection& c, const std::string& business_id,
                                         const boost::json::object& event) override;
  void committed(const std::string&, const boost::json::object&) override {}
  // Tells every process (this one too) that a token family was revoked, so that their realtime
  // sockets holding one of its tokens leave their rooms.
  static std::expected<void, std::string> announce_revocation(store::connection& c,
                                                              const std::string& family_id);
  // Returns once LISTEN is in place (or after a few seconds if it cannot be).
  void start();
  void stop();

 private:
  void run();
  void tell_rooms_to_pull(pg_conn* pg);
  void deliver_note(pg_conn* pg, const std::string& note);

  std::string conninfo_;
  deliver_fn deliver_;
  revoked_fn revoked_;
  rooms_fn rooms_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listening_{false};
  std::thread thread_;
};

}  // namespace velmor::cloud::sync
