#pragma once
// One push: its operations judged in order inside the caller's transaction, each one applied,
// refused or recognised as a duplicate, then the business's version and the device's advanced.
//
// The business row is locked first, so nothing else changes the business's rows, seen opIds or
// versions until the transaction ends. The rows and opIds the batch names are then read in one
// go, judged against in memory, and written back in a few statements at the end (only a
// table's delete reads the store in between, after writing what came before it): a push costs a
// handful of statements whatever its size.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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
  // A row as stored: its payload text and whether it is deleted.
  struct stored_row {
    std::string payload;
    bool deleted = false;
  };
  // A row's state to write back at the end.
  struct row_write {
    std::string entity, entity_id, payload, op_id;
    bool deleted = false;
    std::int64_t version = 0;
    std::optional<std::string> client_ts;
  };

  std::expected<void, std::string> prefetch(const std::vector<judged>& ops);
  std::expected<void, std::string> judge(judged j);
  std::expected<void, std::string> apply_upsert(const checked_op& op);
  std::expected<void, std::string> apply_delete(const checked_op& op);
  // True when the parent is live, after restoring it if a delete had won the race against
  // this child (for a parent that may come back); false when the business has no such row.
  std::expected<bool, std::string> ensure_parent(const checked_op& child, const parent_ref& parent);
  std::expected<bool, std::string> has_live_child(const child_ref& child, const std::string& id);
  std::expected<bool, std::string> table_has_children(const std::string& table);

  // The row as it stands now, this batch's writes included; nullopt when there is none.
  std::expected<std::optional<stored_row>, std::string> row(const std::string& entity,
                                                            const std::string& id);
  void write_row(row_write w);
  std::expected<void, std::string> write_rows();
  std::expected<void, std::string> refuse(const checked_op& op, std::string_view status,
                                          std::string_view error);
  std::expected<void, std::string> answer(const std::string& entity, const std::string& entity_id,
                                          const std::string& op_id, std::string_view status,
                                          std::string_view error = {});
  // Records the change that took version_ and queues it for the event.
  void note_change(boost::json::object wire_op);
  std::expected<void, std::string> settle_versions();

  store::connection& c_;
  store::dialect dialect_;
  std::string_view lock_;
  std::string children_sql_;
  const std::string& business_;
  std::string sender_, device_;
  std::int64_t version_ = 0, server_version_ = 0;
  std::int64_t known_ = 0;      // the device's last pulled version
  bool foreign_since_ = false;  // another device changed the business since then
  std::unordered_set<std::string> seen_here_;
  // opIds claimed in the store before this batch or by it, and the claims it adds.
  std::unordered_set<std::string> claimed_, new_claims_;
  std::unordered_map<std::string, std::optional<stored_row>> rows_;  // by entity "/" id
  std::map<std::string, row_write> pending_rows_;
  std::vector<std::int64_t> changes_;
  boost::json::array results_, applied_;
};

}  // namespace velmor::cloud::sync
