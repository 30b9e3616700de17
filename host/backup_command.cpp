/*
 * Registers one blocking command that settles the dialog's title, asks `ask` for a destination and
 * hands the chosen path to backup_database. Its reply keeps three endings apart: an error text, a
 * cancelled status, and a saved status with the path.
 */
#include "host/backup_command.h"

#include <ctime>

#include <boost/json/object.hpp>

#include "host/backup.h"

namespace velmor::host {

namespace json = boost::json;

std::string suggested_backup_name() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // A date such as 2025-03-09 needs eleven bytes with its terminator, so it fits.
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return std::string("velmor-billiard-") + date + ".db";
}

void add_backup_command(command_router& router, std::filesystem::path database, ask_path_fn ask) {
  router.add_blocking(
      std::string(backup_database_cmd),
      [database = std::move(database),
       ask = std::move(ask)](const json::object& args) -> command_result {
        std::string title = "Back up the hall's data";
        if (const auto* t = args.if_contains("title"); t != nullptr) {
          if (!t->is_string())
            return std::unexpected(std::string(backup_database_cmd) + ": title must be a string");
          title = t->as_string().c_str();
        }
        auto chosen = ask(title, suggested_backup_name());
        if (!chosen) return std::unexpected(chosen.error());
        // An empty optional inside a successful result is a cancelled dialog, which is an answer
        // and not an error.
        if (!*chosen) return json::value(json::object{{"status", "cancelled"}});
        if (auto done = backup_database(database, **chosen); !done)
          return std::unexpected(done.error());
        return json::value(json::object{{"status", "saved"}, {"path", (*chosen)->string()}});
      });
}

}  // namespace velmor::host
