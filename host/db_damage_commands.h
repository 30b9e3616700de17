#pragma once
// The way back from a damaged hall database, as commands of the page's damaged-database screen:
//   billiard_db_salvage {db}         the outbox rows that still read in the file (nothing changes)
//   billiard_db_set_aside {db}       the file renamed beside itself with the time; the next load
//                                    starts a new database
//   billiard_db_restore_backup {db, title?}
//                                    the operator picks a backup; it gets the checks of
//                                    `velmor-billiard restore`, and only once it passed them is the
//                                    damaged file set aside and the backup written in its place
// The window-free part lives here so the unit tests can run it with a scripted chooser.
#include <string_view>

#include "host/command_router.h"
#include "host/save_text_file.h"
#include "host/sql_bridge.h"

namespace velmor::host {

inline constexpr std::string_view salvage_cmd = "billiard_db_salvage";
inline constexpr std::string_view set_aside_cmd = "billiard_db_set_aside";
inline constexpr std::string_view restore_backup_cmd = "billiard_db_restore_backup";

// `ask_open` picks the backup to restore (nullopt: the operator cancelled).
void add_database_damage_commands(command_router& router, sql_bridge& bridge, ask_path_fn ask_open);

}  // namespace velmor::host
