#pragma once
// "billiard_backup_database": the operator picks a file in a save dialog and the hall's database is
// copied there while the program keeps running. The window-free part lives here so that the unit
// tests can run it with a scripted chooser; the dialog itself is asked for through `ask`.
#include <filesystem>
#include <string_view>

#include "host/command_router.h"
#include "host/save_text_file.h"

namespace velmor::host {

inline constexpr std::string_view backup_database_cmd = "billiard_backup_database";

// The name the chooser suggests: velmor-billiard-YYYY-MM-DD.db for the local date.
std::string suggested_backup_name();

// Registers the command as a blocking job. Optional argument `title` (the dialog's title, in the
// interface's language). Answers {"status":"saved","path":…} or {"status":"cancelled"}; a failed
// backup is the failure text.
void add_backup_command(command_router& router, std::filesystem::path database, ask_path_fn ask);

}  // namespace velmor::host
