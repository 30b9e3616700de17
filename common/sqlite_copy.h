#pragma once
// The online-backup loop that the desktop host and velmor-cloud share: every page of one SQLite
// database copied into another in a single step, so the copy is one consistent snapshot. The
// source is read under a single read transaction (a WAL snapshot lets writers go on; a rollback
// journal makes them wait), the destination written in a single transaction.
#include <expected>
#include <string>

#include <sqlite3.h>

namespace velmor {

// Copies `from`'s main database over `to`'s. A writer holding the source for longer than the
// connections' busy time-outs makes the step retry a few times before it fails with SQLite's
// text for the failure.
std::expected<void, std::string> copy_database_pages(sqlite3* from, sqlite3* to);

}  // namespace velmor
