#pragma once
// The damaged-database commands with the desktop's open dialog shown over the main window.
#include <gtk/gtk.h>

#include "host/command_router.h"
#include "host/sql_bridge.h"

namespace velmor::host {

// Under automation (the end-to-end tests), when VELMOR_AUTOMATION_OPEN_FILE is set, the open
// dialog is not shown and that file is taken as the operator's choice; an empty value cancels.
// The variable is ignored otherwise.
void add_database_damage_dialog_commands(command_router& router, sql_bridge& bridge,
                                         GtkWindow* parent, bool automation);

}  // namespace velmor::host
