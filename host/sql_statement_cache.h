#pragma once
// Compiled statements of one connection, kept under their SQL text so that a text run again is only
// bound and stepped. Bounded: the least recently used statement goes when a new one would exceed
// the capacity. Not thread-safe; the connection's mutex guards it.
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/sqlite_handle.h"

namespace velmor::host {

class statement_cache {
 public:
  static constexpr std::size_t default_capacity = 64;

  explicit statement_cache(std::size_t capacity = default_capacity)
      : capacity_(capacity > 0 ? capacity : 1) {}
  statement_cache(const statement_cache&) = delete;
  statement_cache& operator=(const statement_cache&) = delete;
  ~statement_cache() = default;

  // The statement kept for exactly this text, or nullptr. A found statement becomes the most
  // recently used; it must be reset before it is looked up again.
  sqlite3_stmt* find(std::string_view sql);
  // Keeps `stmt` under `sql` (a text not yet kept) and returns it. Dropping the least recently
  // used statement finalises it, so a caller holds at most one statement of the cache at a time.
  sqlite3_stmt* insert(std::string_view sql, sqlite_stmt stmt);
  void clear();
  std::size_t size() const { return index_.size(); }

 private:
  struct entry {
    std::string sql;
    sqlite_stmt stmt;
  };
  std::size_t capacity_;
  std::list<entry> order_;  // most recently used first; nodes never move, so keys stay valid
  std::unordered_map<std::string_view, std::list<entry>::iterator> index_;
};

}  // namespace velmor::host
