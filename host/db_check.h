#pragma once
// Damage to the hall's database file: which SQLite failures mean the file itself is broken, the
// check run at start and by `velmor-billiard check`, and moving a broken file aside so a new one
// can take its place. A damaged file is never deleted: it is renamed beside itself with the time.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

namespace velmor::host {

// Corruption, "not a database" and I/O errors: the file cannot be trusted. A full disk, a
// read-only file or folder, a busy lock and constraint failures are not damage.
bool is_damage_code(int extended_code);

// The text that marks a failure as damage, followed by the extended result code and ")". The
// page recognises it to show its damaged-database screen instead of an error notification.
inline constexpr std::string_view damage_marker = " (database damaged: SQLite code ";

// SQLite's message for the connection's last failure; a damage failure gets the marker and its
// extended result code appended, every other message stays exactly as SQLite wrote it.
std::string failure_text(sqlite3* db);
// The same for a failure known by its code only.
std::string failure_text(int extended_code, std::string_view message);

enum class check_depth {
  quick,  // PRAGMA quick_check: every page read, b-trees walked, no index compared with its table
  full,   // PRAGMA integrity_check: also every index entry against its row
};

struct check_report {
  // Empty when the file is intact. Each entry is one finding, in SQLite's words where it has them.
  std::vector<std::string> problems;
  // The first failure's extended result code when the check could not even run to its end.
  int code = SQLITE_OK;
  [[nodiscard]] bool ok() const { return problems.empty(); }
};

// Reads the header and runs the check on an open connection. `limit` caps the findings kept.
check_report check_connection(sqlite3* db, check_depth depth, int limit = 10);

// Opens `file` read-only and checks it. A failure text only when the file cannot be opened at all
// for a reason that is not damage (missing, no permission).
std::expected<check_report, std::string> check_file(const std::filesystem::path& file,
                                                    check_depth depth, int limit = 10);

// The findings joined into one line ("; " between them).
std::string joined(const check_report& report);

// Renames `database` (and its rollback journal, when there is one) to
// "<name>.damaged-YYYYMMDD-HHMMSS" beside it (a counter is added when that name is taken) and
// returns the new path of the database file. Nothing is copied or deleted.
std::expected<std::filesystem::path, std::string> move_damaged_aside(
    const std::filesystem::path& database);

}  // namespace velmor::host
