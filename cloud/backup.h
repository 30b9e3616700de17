#pragma once
// velmor-cloud backup FILE [--db sqlite:PATH]: a consistent copy of the SQLite store taken with
// SQLite's online backup API while the service runs. A PostgreSQL store is backed up with pg_dump.
#include <expected>
#include <filesystem>
#include <string>

namespace velmor::cloud {

// Copies the store named by `db_url` (sqlite:PATH) to `destination`, written under a temporary name
// beside it and renamed into place.
std::expected<void, std::string> backup_store(const std::string& db_url,
                                              const std::filesystem::path& destination);

// The `backup` subcommand: argv[1] is "backup". Returns the exit status.
int run_backup_command(int argc, char** argv);

}  // namespace velmor::cloud
