#pragma once
// The few threads that run password hashing (argon2id: tens of milliseconds of CPU and 64 MiB
// each), apart from the workers that serve sync, and at a lower scheduling priority. At most
// `threads + queue` requests are admitted; the next one is refused at once instead of waiting.
#include <boost/asio/thread_pool.hpp>

#include <atomic>

namespace velmor::cloud::http {

class hash_lane {
 public:
  hash_lane(unsigned threads, unsigned queue);
  ~hash_lane();
  hash_lane(const hash_lane&) = delete;
  hash_lane& operator=(const hash_lane&) = delete;

  // False when the lane is full: the caller answers 503 without running anything.
  bool try_enter();
  void leave();

  boost::asio::thread_pool& pool() { return pool_; }
  void join() { pool_.join(); }

  // One thread per two cores, at least one.
  static unsigned default_threads();

 private:
  boost::asio::thread_pool pool_;
  const unsigned capacity_;
  std::atomic<unsigned> admitted_{0};
};

// Leaves the lane when it goes out of scope.
class lane_ticket {
 public:
  explicit lane_ticket(hash_lane& lane) : lane_(&lane) {}
  lane_ticket(lane_ticket&& o) noexcept : lane_(o.lane_) { o.lane_ = nullptr; }
  lane_ticket(const lane_ticket&) = delete;
  lane_ticket& operator=(const lane_ticket&) = delete;
  lane_ticket& operator=(lane_ticket&&) = delete;
  ~lane_ticket() {
    if (lane_) lane_->leave();
  }

 private:
  hash_lane* lane_;
};

}  // namespace velmor::cloud::http
