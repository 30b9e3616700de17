#pragma once
// How a committed push reaches the business's realtime room: straight into this process's hub
// (SQLite, one process), or through PostgreSQL to every process that shares the database.
#include <boost/json/object.hpp>

#include <expected>
#include <string>

#include "cloud/store/database.h"

namespace velmor::cloud::sync {

class fanout {
 public:
  virtual ~fanout() = default;
  // Inside the push's transaction, so that the event exists exactly when the changes do.
  virtual std::expected<void, std::string> stage(store::connection& c,
                                                 const std::string& business_id,
                                                 const boost::json::object& event) = 0;
  // After the durable commit.
  virtual void committed(const std::string& business_id, const boost::json::object& event) = 0;
};

// Does nothing: for tests and for a build without the realtime channel.
class no_fanout final : public fanout {
 public:
  std::expected<void, std::string> stage(store::connection&, const std::string&,
                                         const boost::json::object&) override {
    return {};
  }
  void committed(const std::string&, const boost::json::object&) override {}
};

}  // namespace velmor::cloud::sync
