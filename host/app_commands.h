#pragma once
// The application's own host commands: billiard_toggle_light and billiard_list_serial_ports.
#include "host/command_router.h"

namespace velmor::host {

void add_app_commands(command_router& router);

}  // namespace velmor::host
