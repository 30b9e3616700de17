#pragma once
// One push: its operations judged in order inside the caller's transaction, each one applied,
// refused or recognised as a duplicate, then the business's version and the device's advanced.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "cloud/api_reply.h"
#include "cloud/store/database.h"
#include "cloud/sync/operation.h"

namespace velmor::cloud::sync {

class push_batch {
 public:
  // `c` is a connection of `db` inside a write transaction. `sender` goes into the rows and the
  // event; `device` is whose pulls the serverVersion rule looks at.
  push_batch(store::connection& c, const store::database& db, const principal& who,
             std::string sender, std::string device);

  std::expected<void, std::string> run(const boost::json::array& operations);

  boost::json::array& results() { return results_; }
  std::int64_t version() const { return version_; }
  std::int64_t server_version() const { return server_version_; }
  std::size_t applied_count() const { return applied_.size(); }
  // The sync:update: the applied operations in their stored state and in version order; none
  // when nothing was applied. Called once, after run.
  std::optional<boost::json::object> take_event();

 private:
  std::expected<void, std::string> judge(const boost::json::value& raw);
  std::expected<void, std::string> apply_upsert(const checked_op& op);
  std::expected<void, std::string> apply_delete(const checked_op& op);
  // True when the parent is live, after restoring it if a delete had won the race against
  // this child (for a parent that may come back); false when the business has no such row.
  std::expected<bool, std::string> ensure_parent(const checked_op& child, const parent_ref& parent);
  std::expected<bool, std::string> has_live_child(const child_ref& child, const std::string& id);
  std::expected<bool, std::string> table_has_children(const std::string& table);

  // An opId is claimed before its operation is judged against the store; false: seen before.
  std::expected<bool, std::string> claim(const std::string& op_id);
  std::expected<bool, std::string> seen_before(const std::string& op_id);
  std::expected<void, std::string> refuse(const checked_op& op, std::string_view status,
                                          std::string_view error);
  std::expected<void, std::string> answer(const std::string& entity, const std::string& entity_id,
                                          const std::string& op_id, std::string_view status,
                                          std::string_view error = {});
  // Records the change that took version_ and queues it for the event.
  std::expected<void, std::string> note_change(boost::json::object wire_op);
  std::expected<void, std::string> settle_versions();

  store::connection& c_;
  std::string_view lock_;
  std::string children_sql_;
  bool pg_;
  const std::string& business_;
  std::string sender_, device_;
  std::int64_t version_ = 0, server_version_ = 0;
  std::unordered_set<std::string> seen_here_;
  boost::json::array results_, applied_;
};

}  // namespace velmor::cloud::sync
