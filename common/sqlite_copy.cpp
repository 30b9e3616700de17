/*
 * Copies one SQLite database into another through the backup API, retrying while either is busy or
 * locked.
 */
#include "common/sqlite_copy.h"

#include <chrono>
#include <thread>

namespace velmor {

std::expected<void, std::string> copy_database_pages(sqlite3* from, sqlite3* to) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) return std::unexpected(std::string(sqlite3_errmsg(to)));
  int rc = SQLITE_OK;
  for (int attempt = 0; attempt < 6; ++attempt) {
    // -1 asks for all remaining pages at once; success is therefore SQLITE_DONE, not SQLITE_OK.
    rc = sqlite3_backup_step(backup, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    // The destination's own error is preferred; the step's result stands in when that connection
    // reports none.
    const int code = sqlite3_errcode(to) != SQLITE_OK ? sqlite3_errcode(to) : rc;
    return std::unexpected(std::string(sqlite3_errstr(code)));
  }
  return {};
}

}  // namespace velmor
