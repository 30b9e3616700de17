#pragma once
// The light commands of the host: billiard_toggle_light, billiard_read_light (what the light is
// doing, never switching it) and billiard_list_serial_ports (for the light settings).
#include "host/command_router.h"

namespace velmor::host {

void add_light_commands(command_router& router);

}  // namespace velmor::host
