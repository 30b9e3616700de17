/*
 * Joins the window-free backup command to a chooser made for `parent`; registration and replies
 * stay in add_backup_command.
 */
#include "host/backup_dialog.h"

#include "host/backup_command.h"
#include "host/save_dialog.h"

namespace velmor::host {

void add_backup_dialog_command(command_router& router, GtkWindow* parent,
                               std::filesystem::path database) {
  add_backup_command(router, std::move(database), ask_save_path_from_worker(parent));
}

}  // namespace velmor::host
