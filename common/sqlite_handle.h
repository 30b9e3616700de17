#pragma once
// Owning handles for SQLite's C objects, the one pair the desktop host and velmor-cloud both use.
#include <memory>

#include <sqlite3.h>

namespace velmor {

struct sqlite_db_closer {
  // close_v2 defers the close until every statement is finalised, so a handle never dangles.
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using sqlite_db = std::unique_ptr<sqlite3, sqlite_db_closer>;

struct sqlite_stmt_finalizer {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using sqlite_stmt = std::unique_ptr<sqlite3_stmt, sqlite_stmt_finalizer>;

}  // namespace velmor
