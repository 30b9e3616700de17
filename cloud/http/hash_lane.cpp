#include "cloud/http/hash_lane.h"

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <latch>
#include <memory>
#include <thread>

namespace velmor::cloud::http {

namespace {
// Hashing yields the CPU to sync and realtime work when both want it; on Linux the nice value
// belongs to the thread. Failing to lower it changes nothing else.
void lower_own_priority() { (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10); }
}  // namespace

hash_lane::hash_lane(unsigned threads, unsigned queue)
    : pool_(threads), capacity_(threads + queue) {
  // One task per thread, each held until all have started, so that every thread lowers itself.
  // Shared: a thread may still be leaving the latch when the constructor returns.
  auto started = std::make_shared<std::latch>(threads);
  for (unsigned i = 0; i < threads; ++i) {
    boost::asio::post(pool_, [started] {
      lower_own_priority();
      started->arrive_and_wait();
    });
  }
  started->wait();
}

hash_lane::~hash_lane() { pool_.join(); }

bool hash_lane::try_enter() {
  unsigned now = admitted_.load();
  while (now < capacity_) {
    if (admitted_.compare_exchange_weak(now, now + 1)) return true;
  }
  return false;
}

void hash_lane::leave() { admitted_.fetch_sub(1); }

unsigned hash_lane::default_threads() {
  return std::max(1u, std::thread::hardware_concurrency() / 2);
}

}  // namespace velmor::cloud::http
