#pragma once
// Requests per minute from one address, as a token bucket: a client may spend a minute's worth at
// once, then one more as each share comes back. Thread-safe.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmor::cloud::http {

class rate_limiter {
 public:
  using clock = std::chrono::steady_clock;

  // 0: no limit.
  explicit rate_limiter(unsigned per_minute) : per_minute_(per_minute) {}

  struct verdict {
    bool allowed = true;
    std::chrono::seconds retry_after{0};  // when refused: until the next request fits
  };
  verdict take(std::string_view address, clock::time_point now = clock::now());

  std::size_t tracked() const;

 private:
  struct bucket {
    double tokens;
    clock::time_point at;
  };
  double refill(bucket& b, clock::time_point now) const;
  void sweep(clock::time_point now);

  const unsigned per_minute_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, bucket> buckets_;
  clock::time_point last_sweep_{};
};

}  // namespace velmor::cloud::http
