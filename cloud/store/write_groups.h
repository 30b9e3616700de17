#pragma once
// Group commit in lanes: writes of one lane that arrive while a group of that lane is being
// committed wait, and the lane's next group takes every write queued by then. Whoever is at the
// head of an idle lane commits its next group, its own write among them; each caller returns
// once its group's commit is over. Groups of different lanes are committed side by side (the
// commit function must allow that); a store with one writer uses one lane.
//
// Every waiter sleeps on a wake-up of its own: the end of a group wakes its members and the
// next lane head only, never every thread waiting for a commit.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cloud/store/database.h"

namespace velmor::cloud::store {

class write_groups {
 public:
  struct job {
    const transaction_body* body;
    const transaction_body* announce;  // may be null
    std::expected<void, std::string> outcome;
    bool done = false;
    std::condition_variable wake;
  };

  // At most this many writes share one commit; the rest wait for the next.
  static constexpr std::size_t max_group = 64;

  // `commit` runs one group and fills in every job's outcome.
  template <typename Commit>
  std::expected<void, std::string> submit(std::string_view lane_key, const transaction_body& body,
                                          const transaction_body* announce, Commit&& commit) {
    job mine{&body, announce, {}, false, {}};
    std::unique_lock lock(mutex_);
    const std::string key(lane_key);
    lane& l = lanes_[key];
    l.queue.push_back(&mine);
    ++queued_;
    while (!mine.done) {
      if (l.committing || l.queue.front() != &mine) {
        mine.wake.wait(lock);
        continue;
      }
      l.committing = true;
      const auto take = std::min(l.queue.size(), max_group);
      std::vector<job*> group(l.queue.begin(), l.queue.begin() + static_cast<std::ptrdiff_t>(take));
      l.queue.erase(l.queue.begin(), l.queue.begin() + static_cast<std::ptrdiff_t>(take));
      queued_ -= take;
      lock.unlock();
      commit(group);
      lock.lock();
      for (auto* j : group) {
        j->done = true;
        if (j != &mine) j->wake.notify_one();
      }
      ++groups_;
      largest_ = std::max(largest_, group.size());
      l.committing = false;
      if (!l.queue.empty()) {
        l.queue.front()->wake.notify_one();
      } else {
        lanes_.erase(key);  // `l` is gone; `mine` is done, so the loop ends here
      }
    }
    return std::move(mine.outcome);
  }

  // Writes waiting for a group in progress (for tests and diagnostics).
  std::size_t queued() {
    const std::lock_guard lock(mutex_);
    return queued_;
  }
  std::size_t groups() {
    const std::lock_guard lock(mutex_);
    return groups_;
  }
  std::size_t largest() {
    const std::lock_guard lock(mutex_);
    return largest_;
  }

 private:
  struct lane {
    std::deque<job*> queue;
    bool committing = false;
  };
  std::mutex mutex_;
  // Node-based: a lane stays where it is while others come and go.
  std::unordered_map<std::string, lane> lanes_;
  std::size_t queued_ = 0, groups_ = 0, largest_ = 0;
};

// A body that throws fails like one that returns an error.
inline std::expected<void, std::string> run_body(const transaction_body& body, connection& c) {
  try {
    return body(c);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("unexpected failure: ") + e.what());
  }
}

}  // namespace velmor::cloud::store
