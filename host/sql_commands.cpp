/*
 * Registers the SQL commands with the router and turns the JSON arguments of a call into typed
 * arguments for the bridge. A reader checks the arguments first and yields either a filled struct
 * or a refusal text; the handler then hands the struct to the bridge and returns its result or
 * error as the reply. The structs for queries and batches point into the arguments object, so a
 * handler uses them up before it returns. Handlers keep no state between calls and share just the
 * bridge, which they hold by reference.
 */
#include "host/sql_commands.h"

#include <vector>

#include <boost/json/array.hpp>

#include "host/command_args.h"

namespace velmor::host {

namespace json = boost::json;

namespace {

// Each name serves both as the key of its registration and as the text in refusals, so an error
// quotes the command exactly as it was called.
constexpr std::string_view load_cmd = "plugin:sql|load";
constexpr std::string_view execute_cmd = "plugin:sql|execute";
constexpr std::string_view select_cmd = "plugin:sql|select";
constexpr std::string_view close_cmd = "plugin:sql|close";
constexpr std::string_view batch_cmd = "plugin:sql|batch";

// Views into the call's arguments, which outlive the statement.
struct query_args {
  std::string_view db;
  std::string_view query;
  // Not null in any struct that read_query_args returns, so the handlers dereference it without a
  // check.
  const json::array* values;
  select_shape shape = select_shape::objects;
};

// The value must already be known to hold a string, which is the precondition of get_string.
std::string_view view(const json::value& v) {
  const json::string& s = v.get_string();
  return {s.data(), s.size()};
}

// All three arguments are required, so a query without parameters still sends `values` as an empty
// array. They are checked in the order db, query, values, and the first bad one is reported. Each
// test must match the argument reader it falls back on: calling error() on a result that holds a
// value is undefined.
std::expected<query_args, std::string> read_query_args(const json::object& args,
                                                       std::string_view command) {
  const json::value* db = args.if_contains("db");
  const json::value* query = args.if_contains("query");
  const json::value* values = args.if_contains("values");
  // The usual call is read in place; anything else gets the argument readers' refusal.
  if (db == nullptr || !db->is_string())
    return std::unexpected(arg_string(args, "db", command).error());
  if (query == nullptr || !query->is_string())
    return std::unexpected(arg_string(args, "query", command).error());
  if (values == nullptr || !values->is_array())
    return std::unexpected(arg_array(args, "values", command).error());
  return query_args{view(*db), view(*query), &values->get_array()};
}

// A select may ask for its rows as "columns" (names once, values per row) instead of "objects".
std::expected<query_args, std::string> read_select_args(const json::object& args) {
  auto a = read_query_args(args, select_cmd);
  if (!a) return a;
  const json::value* shape = args.if_contains("shape");
  // A missing or null `shape` keeps the default, objects.
  if (shape == nullptr || shape->is_null()) return a;
  const json::string* text = shape->if_string();
  // The match is exact. "columns" switches the shape, "objects" passes both branches and changes
  // nothing, and 3 or "Columns" is refused.
  if (text != nullptr && *text == "columns") {
    a->shape = select_shape::columns;
  } else if (text == nullptr || *text != "objects") {
    return std::unexpected("invalid args `shape` for command `" + std::string(select_cmd) +
                           R"(`: expected "objects" or "columns")");
  }
  return a;
}

struct batch_args {
  // An owned copy, unlike the statements below, because arg_string hands back a string of its own.
  std::string db;
  std::vector<batch_statement> statements;  // views into the call's arguments
  batch_mode mode = batch_mode::atomic;
};

// Reads the statements where they lie in the arguments: a batch of thousands is not copied.
std::expected<batch_args, std::string> read_batch_args(const json::object& args) {
  batch_args out;
  auto db = arg_string(args, "db", batch_cmd);
  if (!db) return std::unexpected(db.error());
  out.db = std::move(*db);

  const json::value* list = args.if_contains("statements");
  if (list == nullptr || !list->is_array())
    return std::unexpected(arg_array(args, "statements", batch_cmd).error());
  out.statements.reserve(list->get_array().size());
  // Counts from 1 for the messages: a bad second item is reported as "statement 2 of the batch:
  // ...". The first bad item refuses the whole batch before the bridge sees any of it.
  std::size_t number = 0;
  for (const json::value& item : list->get_array()) {
    ++number;
    const std::string where = "statement " + std::to_string(number) + " of the batch: ";
    const json::object* entry = item.if_object();
    if (entry == nullptr) {
      return std::unexpected("invalid args `statements` for command `" + std::string(batch_cmd) +
                             "`: " + where + "expected a map with `query` and `values`");
    }
    const json::value* query = entry->if_contains("query");
    if (query == nullptr || !query->is_string()) {
      return std::unexpected(where + arg_string(*entry, "query", batch_cmd).error());
    }
    const json::value* values = entry->if_contains("values");
    if (values == nullptr || !values->is_array()) {
      return std::unexpected(where + arg_array(*entry, "values", batch_cmd).error());
    }
    const json::string& text = query->get_string();
    out.statements.push_back(
        batch_statement{std::string_view(text.data(), text.size()), &values->get_array()});
  }

  // Read after the statements, so a call with both a bad statement and a bad mode is refused for
  // the statement. The result has two layers: `*mode` is the optional inside the expected, and
  // `**mode` is its text. An empty optional leaves the batch atomic.
  auto mode = arg_optional_string(args, "mode", batch_cmd);
  if (!mode) return std::unexpected(mode.error());
  if (*mode && **mode == "savepoints") {
    out.mode = batch_mode::savepoints;
  } else if (*mode && **mode != "atomic") {
    return std::unexpected("invalid args `mode` for command `" + std::string(batch_cmd) +
                           "`: unknown mode \"" + **mode +
                           R"(", expected "atomic" or "savepoints")");
  }
  return out;
}

}  // namespace

// SQLite calls block their thread (up to the 5-second busy wait), so they run on the database
// thread and never hold up the light drivers' tasks, nor wait behind them.
void add_sql_commands(command_router& router, sql_bridge& bridge) {
  router.add_database(std::string(load_cmd), [&bridge](const json::object& args) -> command_result {
    auto db = arg_string(args, "db", load_cmd);
    if (!db) return std::unexpected(db.error());
    auto loaded = bridge.load(*db);
    if (!loaded) return std::unexpected(loaded.error());
    return json::value(*loaded);
  });
  router.add_database(std::string(execute_cmd),
                      [&bridge](const json::object& args) -> command_result {
                        auto a = read_query_args(args, execute_cmd);
                        if (!a) return std::unexpected(a.error());
                        auto r = bridge.execute(a->db, a->query, *a->values);
                        if (!r) return std::unexpected(r.error());
                        // The reply is a two-element array with the affected rows first: 3 rows
                        // and last id 17 give [3,17].
                        return json::value(json::array{r->rows_affected, r->last_insert_id});
                      });
  // A short read is answered on the receiving thread when the database thread is idle; anything
  // longer than this, or that would wait for a lock, goes to the database thread after all.
  constexpr std::chrono::microseconds quick_read_budget{1000};
  // A select is registered with two handlers over the same arguments. The first gives the full
  // answer or an error; the second may decline with nullopt. Both return finished JSON text, so
  // the rows are not built as a json::value here.
  router.add_database_text(
      std::string(select_cmd),
      [&bridge](const json::object& args) -> text_result {
        auto a = read_select_args(args);
        if (!a) return std::unexpected(a.error());
        return bridge.select_text(a->db, a->query, *a->values, a->shape);
      },
      [&bridge, quick_read_budget](const json::object& args) -> std::optional<std::string> {
        auto a = read_select_args(args);
        // Bad arguments decline the quick path instead of failing it, since an optional string has
        // no room for an error. The refusal text comes from the first handler, which reads the
        // same arguments again.
        if (!a) return std::nullopt;
        return bridge.try_select_text_now(a->db, a->query, *a->values, quick_read_budget, a->shape);
      });
  router.add_database(std::string(batch_cmd),
                      [&bridge](const json::object& args) -> command_result {
                        auto a = read_batch_args(args);
                        if (!a) return std::unexpected(a.error());
                        auto results = bridge.batch(a->db, a->statements, a->mode);
                        if (!results) return std::unexpected(results.error());
                        return json::value(std::move(*results));
                      });
  router.add_database(
      std::string(close_cmd), [&bridge](const json::object& args) -> command_result {
        auto db = arg_optional_string(args, "db", close_cmd);
        if (!db) return std::unexpected(db.error());
        // With no `db` in the call the bridge gets nullopt; the other commands refuse such a call.
        auto closed = *db ? bridge.close(std::string_view(**db)) : bridge.close(std::nullopt);
        if (!closed) return std::unexpected(closed.error());
        return json::value(*closed);
      });
}

}  // namespace velmor::host
