#pragma once
// The backup command with the desktop's save dialog shown over the main window.
#include <filesystem>

#include <gtk/gtk.h>

#include "host/command_router.h"

namespace velmor::host {

void add_backup_dialog_command(command_router& router, GtkWindow* parent,
                               std::filesystem::path database);

}  // namespace velmor::host
