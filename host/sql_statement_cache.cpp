/*
 * The list owns the statements in order of use, and the index maps each SQL text to its list node;
 * lookups reorder the list, insertions trim its tail.
 */
#include "host/sql_statement_cache.h"

namespace velmor::host {

sqlite3_stmt* statement_cache::find(std::string_view sql) {
  const auto it = index_.find(sql);
  if (it == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->stmt.get();
}

sqlite3_stmt* statement_cache::insert(std::string_view sql, sqlite_stmt stmt) {
  order_.push_front(entry{std::string(sql), std::move(stmt)});
  index_.emplace(order_.front().sql, order_.begin());
  while (index_.size() > capacity_) {
    // The index key views the string inside this node, so it must go first.
    index_.erase(order_.back().sql);
    order_.pop_back();
  }
  return order_.front().stmt.get();
}

void statement_cache::clear() {
  index_.clear();
  order_.clear();
}

}  // namespace velmor::host
