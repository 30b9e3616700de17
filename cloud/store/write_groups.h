#pragma once
// Group commit: writes that arrive while a group is being committed wait, and the next group
// takes every write queued by then. Whoever finds no group in progress commits the next one, its
// own write among them; each caller returns once its group's commit is over.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/store/database.h"

namespace velmor::cloud::store {

class write_groups {
 public:
  struct job {
    const transaction_body* body;
    std::expected<void, std::string> outcome;
    bool done = false;
  };

  // At most this many writes share one commit; the rest wait for the next.
  static constexpr std::size_t max_group = 64;

  // `commit` runs one group and fills in every job's outcome; one group runs at a time.
  template <typename Commit>
  std::expected<void, std::string> submit(const transaction_body& body, Commit&& commit) {
    job mine{&body, {}, false};
    std::unique_lock lock(mutex_);
    queue_.push_back(&mine);
    while (!mine.done) {
      if (committing_) {
        group_done_.wait(lock);
        continue;
      }
      committing_ = true;
      const auto take = static_cast<std::ptrdiff_t>(std::min(queue_.size(), max_group));
      std::vector<job*> group(queue_.begin(), queue_.begin() + take);
      queue_.erase(queue_.begin(), queue_.begin() + take);
      lock.unlock();
      commit(group);
      lock.lock();
      for (auto* j : group) j->done = true;
      ++groups_;
      largest_ = std::max(largest_, group.size());
      committing_ = false;
      group_done_.notify_all();
    }
    return std::move(mine.outcome);
  }

  // Writes waiting for the group in progress (for tests and diagnostics).
  std::size_t queued() {
    const std::lock_guard lock(mutex_);
    return queue_.size();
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
  std::mutex mutex_;
  std::condition_variable group_done_;
  std::vector<job*> queue_;
  bool committing_ = false;
  std::size_t groups_ = 0, largest_ = 0;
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
