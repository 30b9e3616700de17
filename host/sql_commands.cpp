#include "host/sql_commands.h"

#include <boost/json/array.hpp>

#include "host/command_args.h"

namespace velmor::host {

namespace json = boost::json;

namespace {

constexpr std::string_view load_cmd = "plugin:sql|load";
constexpr std::string_view execute_cmd = "plugin:sql|execute";
constexpr std::string_view select_cmd = "plugin:sql|select";
constexpr std::string_view close_cmd = "plugin:sql|close";

struct query_args {
  std::string db;
  std::string query;
  json::array values;
};

std::expected<query_args, std::string> read_query_args(const json::object& args, std::string_view command) {
  auto db = arg_string(args, "db", command);
  if (!db) return std::unexpected(db.error());
  auto query = arg_string(args, "query", command);
  if (!query) return std::unexpected(query.error());
  auto values = arg_array(args, "values", command);
  if (!values) return std::unexpected(values.error());
  return query_args{std::move(*db), std::move(*query), std::move(*values)};
}

}  // namespace

// SQLite calls block their thread (up to the 5-second busy wait), so they run on the blocking pool
// and never hold up the asynchronous tasks of the light drivers.
void add_sql_commands(command_router& router, sql_bridge& bridge) {
  router.add_blocking(std::string(load_cmd), [&bridge](const json::object& args) -> command_result {
    auto db = arg_string(args, "db", load_cmd);
    if (!db) return std::unexpected(db.error());
    auto loaded = bridge.load(*db);
    if (!loaded) return std::unexpected(loaded.error());
    return json::value(*loaded);
  });
  router.add_blocking(std::string(execute_cmd), [&bridge](const json::object& args) -> command_result {
    auto a = read_query_args(args, execute_cmd);
    if (!a) return std::unexpected(a.error());
    auto r = bridge.execute(a->db, a->query, a->values);
    if (!r) return std::unexpected(r.error());
    return json::value(json::array{r->rows_affected, r->last_insert_id});
  });
  router.add_blocking(std::string(select_cmd), [&bridge](const json::object& args) -> command_result {
    auto a = read_query_args(args, select_cmd);
    if (!a) return std::unexpected(a.error());
    auto rows = bridge.select(a->db, a->query, a->values);
    if (!rows) return std::unexpected(rows.error());
    return json::value(std::move(*rows));
  });
  router.add_blocking(std::string(close_cmd), [&bridge](const json::object& args) -> command_result {
    auto db = arg_optional_string(args, "db", close_cmd);
    if (!db) return std::unexpected(db.error());
    auto closed = *db ? bridge.close(std::string_view(**db)) : bridge.close(std::nullopt);
    if (!closed) return std::unexpected(closed.error());
    return json::value(*closed);
  });
}

}  // namespace velmor::host
