/*
 * Decides where the backup path for the damaged-database commands comes from and hands that
 * chooser to add_database_damage_commands. The environment is read once, when this function runs,
 * so a later change of the variable has no effect.
 */
#include "host/db_damage_dialog.h"

#include <cstdlib>
#include <string>

#include "host/db_damage_commands.h"
#include "host/save_dialog.h"

namespace velmor::host {

void add_database_damage_dialog_commands(command_router& router, sql_bridge& bridge,
                                         GtkWindow* parent, bool automation) {
  using ask_result = std::expected<std::optional<std::filesystem::path>, std::string>;
  const char* scripted = automation ? std::getenv("VELMOR_AUTOMATION_OPEN_FILE") : nullptr;
  if (scripted != nullptr) {
    // Copied because getenv's storage can change with a later setenv, while the chooser needs its
    // text whenever it is called.
    const std::string choice(scripted);
    add_database_damage_commands(router, bridge,
                                 [choice](std::string_view, std::string_view) -> ask_result {
                                   if (choice.empty()) return std::nullopt;
                                   return std::filesystem::path(choice);
                                 });
    return;
  }
  add_database_damage_commands(
      router, bridge,
      ask_path_from_worker(parent, [](GtkWindow* window, std::string_view title, std::string_view) {
        return ask_open_path(window, title);
      }));
}

}  // namespace velmor::host
