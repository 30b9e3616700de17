#pragma once
// The SQL bridge's commands on the channel.
#include "host/command_router.h"
#include "host/sql_bridge.h"

namespace velmor::host {

// "plugin:sql|load", "|execute", "|select", "|batch", "|close"; each call is a job on the database
// thread, one after another. The bridge must outlive the router.
void add_sql_commands(command_router& router, sql_bridge& bridge);

}  // namespace velmor::host
