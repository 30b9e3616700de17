#include "cloud/http/rate_limit.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace velmor::cloud::http {

namespace {
// Many addresses (a spread flood) must not grow the table without end: past this size, buckets
// that have filled up again, and so say nothing a fresh one would not, are dropped.
constexpr std::size_t sweep_above = 10000;
}  // namespace

double rate_limiter::refill(bucket& b, clock::time_point now) const {
  const double minutes = std::chrono::duration<double, std::ratio<60>>(now - b.at).count();
  b.tokens = std::min<double>(per_minute_, b.tokens + minutes * per_minute_);
  b.at = now;
  return b.tokens;
}

void rate_limiter::sweep(clock::time_point now) {
  if (buckets_.size() <= sweep_above || now - last_sweep_ < std::chrono::seconds(1)) return;
  last_sweep_ = now;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    it = refill(it->second, now) >= per_minute_ ? buckets_.erase(it) : std::next(it);
  }
}

rate_limiter::verdict rate_limiter::take(std::string_view address, clock::time_point now) {
  if (per_minute_ == 0) return {};
  const std::lock_guard lock(mu_);
  sweep(now);
  auto [it, fresh] =
      buckets_.try_emplace(std::string(address), bucket{static_cast<double>(per_minute_), now});
  if (!fresh) refill(it->second, now);
  if (it->second.tokens >= 1.0) {
    it->second.tokens -= 1.0;
    return {};
  }
  const double wait_s = (1.0 - it->second.tokens) * 60.0 / per_minute_;
  return {false, std::chrono::seconds(static_cast<long long>(std::ceil(wait_s)))};
}

std::size_t rate_limiter::tracked() const {
  const std::lock_guard lock(mu_);
  return buckets_.size();
}

}  // namespace velmor::cloud::http
