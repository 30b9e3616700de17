#pragma once
// Backups of the hall's database: a consistent copy taken through SQLite's online backup API while
// the program may be writing, and a restore that checks the file before it replaces anything.
//
// A restored file's queued sync operations describe changes the cloud may since have overtaken;
// pushing them would overwrite newer work. The restore therefore drops them and resets the pull
// cursor: a signed-in device pulls everything again and ends with the cloud's state, while a device
// that never signed in simply keeps the restored rows.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace velmor::host {

// $XDG_CONFIG_HOME/app.velmor.billiard: where the program keeps the hall's database.
std::filesystem::path hall_config_dir();
// hall_config_dir() / "velmor.db"
std::filesystem::path hall_database_path(const std::filesystem::path& config_dir);

// A lock on the configuration directory. The running program holds it shared for its whole life;
// a restore needs it exclusively, so a restore never replaces the database under a running window.
class running_lock {
 public:
  enum class mode { shared, exclusive };
  // Fails at once (never waits) when the other side holds the lock; a shared lock refused that
  // way fails with exactly `restore_in_progress`.
  static std::expected<running_lock, std::string> acquire(const std::filesystem::path& config_dir,
                                                          mode how);
  static constexpr std::string_view restore_in_progress =
      "a backup is being restored into this hall's database; try again when it has finished";
  running_lock(running_lock&& other) noexcept;
  running_lock& operator=(running_lock&& other) noexcept;
  running_lock(const running_lock&) = delete;
  running_lock& operator=(const running_lock&) = delete;
  ~running_lock();

 private:
  explicit running_lock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Copies the database at `database` to `destination` (written beside it under a temporary name
// and renamed into place, so a failure never leaves half a file under the chosen name).
std::expected<void, std::string> backup_database(const std::filesystem::path& database,
                                                 const std::filesystem::path& destination);

struct restore_summary {
  long long dropped_operations = 0;  // queued sync operations that were not carried over
};

// Checks that `source` is an intact Velmor Billiard database and replaces the contents of
// `database` with it, dropping its queued sync operations and the pull cursor. Refused while the
// program runs (the running lock of `database`'s directory is held). Any failure changes nothing.
std::expected<restore_summary, std::string> restore_database(const std::filesystem::path& database,
                                                             const std::filesystem::path& source);

using before_write_fn = std::function<std::expected<void, std::string>()>;

// restore_database without the running lock, for the running program itself once it has let go of
// the database: the same checks, then `before_write` (when given) after the file passed them and
// before anything is written; its failure ends the restore with nothing written.
std::expected<restore_summary, std::string> restore_checked(const std::filesystem::path& database,
                                                            const std::filesystem::path& source,
                                                            const before_write_fn& before_write);

}  // namespace velmor::host
