#pragma once
// Push, pull and checksum of one business's rows. Blocking; runs on the worker pool.
#include <boost/json/value.hpp>

#include <string_view>

#include "cloud/api_reply.h"
#include "cloud/store/database.h"
#include "cloud/sync/fanout.h"

namespace velmor::cloud::sync {

inline constexpr std::size_t pull_batch = 500;

class service {
 public:
  service(store::database& db, fanout& out) : db_(db), fanout_(out) {}

  // `device` is the X-Velmor-Device header (may be empty).
  api_reply push(const principal& who, std::string_view device, const boost::json::value& body);
  api_reply pull(const principal& who, std::string_view device, std::string_view since_version);
  api_reply checksum(const principal& who);

 private:
  store::database& db_;
  fanout& fanout_;
};

}  // namespace velmor::cloud::sync
