/*
 * Registers three commands for a broken database: list the outbox operations that can still be
 * read from it, move it aside, or put a chosen backup in its place. Each handler reads its
 * arguments first and returns the first failure text it meets, so later steps run only after
 * earlier ones succeeded. The page's db argument is turned into a file by the bridge, which the
 * handlers share.
 */
#include "host/db_damage_commands.h"

#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "host/backup.h"
#include "host/command_args.h"
#include "host/db_salvage.h"

namespace velmor::host {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The keys are the names the page receives; they are set apart from the field names, so changing
// one does not change the other.
json::object operation_json(const salvaged_operation& op) {
  return json::object{{"seq", op.seq},
                      {"opId", op.op_id},
                      {"entity", op.entity},
                      {"entityId", op.entity_id},
                      {"operation", op.operation},
                      {"payload", op.payload},
                      {"clientTs", op.client_ts}};
}

}  // namespace

// The handlers keep a reference to bridge, and queued jobs hold copies of them, so bridge must
// outlive both the router and the jobs still in the pools.
void add_database_damage_commands(command_router& router, sql_bridge& bridge,
                                  ask_path_fn ask_open) {
  // Both run on the database thread, in order with the page's statements: nothing of the page's
  // runs on the file while it is read or moved.
  router.add_database(
      std::string(salvage_cmd), [&bridge](const json::object& args) -> command_result {
        auto db = arg_string(args, "db", salvage_cmd);
        if (!db) return std::unexpected(db.error());
        auto file = bridge.resolve(*db);
        if (!file) return std::unexpected(file.error());
        json::array operations;
        std::error_code ec;
        // A missing file is not a failure: the reply still names the path, with an empty
        // operations list.
        if (fs::exists(*file, ec)) {
          auto report = salvage_outbox_file(*file);
          if (!report) return std::unexpected(report.error());
          for (const auto& op : report->operations) operations.emplace_back(operation_json(op));
        }
        return json::value(
            json::object{{"file", file->string()}, {"operations", std::move(operations)}});
      });
  router.add_database(std::string(set_aside_cmd),
                      [&bridge](const json::object& args) -> command_result {
                        auto db = arg_string(args, "db", set_aside_cmd);
                        if (!db) return std::unexpected(db.error());
                        auto moved = bridge.set_aside(*db);
                        if (!moved) return std::unexpected(moved.error());
                        return json::value(json::object{{"movedTo", moved->string()}});
                      });
  // The chooser waits for the operator, so this runs on the blocking pool.
  router.add_blocking(
      std::string(restore_backup_cmd),
      [&bridge, ask = std::move(ask_open)](const json::object& args) -> command_result {
        auto db = arg_string(args, "db", restore_backup_cmd);
        if (!db) return std::unexpected(db.error());
        auto title = arg_optional_string(args, "title", restore_backup_cmd);
        if (!title) return std::unexpected(title.error());
        auto database = bridge.resolve(*db);
        if (!database) return std::unexpected(database.error());
        // The answer has three states: a failure text, no path when the operator cancelled, or the
        // chosen path. A missing or null title falls back to the default wording.
        auto chosen = ask(title->value_or("Restore a backup"), "");
        if (!chosen) return std::unexpected(chosen.error());
        // Cancelling is a normal result and returns before any file is touched.
        if (!*chosen) return json::value(json::object{{"status", "cancelled"}});
        std::error_code ec;
        // Compares the files themselves, not the path text, so the database is also recognised
        // through a link or another spelling of its path. Otherwise the callback below would move
        // away the very file to restore from.
        if (fs::exists(**chosen, ec) && fs::exists(*database, ec) &&
            fs::equivalent(**chosen, *database, ec)) {
          return std::unexpected(
              std::string("the damaged database itself cannot be restored; choose a backup"));
        }
        // Filled in by the callback through its reference capture; it stays null in the reply when
        // there was no old file to move.
        json::value moved_to = nullptr;
        auto restored =
            restore_checked(*database, **chosen, [&]() -> std::expected<void, std::string> {
              std::error_code exists_ec;
              // With no file in place there is nothing to rename, so the database is only closed
              // in the bridge, and the outcome of that does not stop the restore.
              if (!fs::exists(*database, exists_ec)) {
                (void)bridge.close(std::string_view(*db));
                return {};
              }
              // A failed move is returned to restore_checked as an error, and moved_to is set only
              // after the move succeeded.
              auto moved = bridge.set_aside(*db);
              if (!moved) return std::unexpected(moved.error());
              moved_to = json::value(moved->string());
              return {};
            });
        if (!restored) return std::unexpected(restored.error());
        return json::value(json::object{{"status", "restored"},
                                        {"path", (*chosen)->string()},
                                        {"movedTo", moved_to},
                                        {"droppedOperations", restored->dropped_operations}});
      });
}

}  // namespace velmor::host
