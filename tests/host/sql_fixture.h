/*
 * Calls the load, execute, select and batch commands for tests that derive from the fixture. Most
 * helpers pass through ok or fails, which report an unexpected outcome as a test failure without
 * stopping the test and still return a value. batch instead hands back the raw result, so the test
 * judges success or error itself. The helpers that build their own arguments all send db, so they
 * address one database.
 */
#pragma once
// The SQL bridge's commands as the page calls them, on a database of the test's own.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/serialize.hpp>

#include "host_fixture.h"

namespace velmor::testing {

namespace json = boost::json;

class sql_bridge_test : public host_test {
 protected:
  json::value ok(std::string_view name, const json::value& args) {
    auto r = call(name, args);
    EXPECT_TRUE(r.has_value()) << name << " " << json::serialize(args) << ": "
                               << (r ? "" : r.error());
    // After a failure the caller gets a JSON null, since EXPECT_TRUE does not end the test.
    return r ? *r : json::value();
  }
  std::string fails(std::string_view name, const json::value& args) {
    auto r = call(name, args);
    EXPECT_FALSE(r.has_value()) << name << " " << json::serialize(args) << " answered "
                                << (r ? json::serialize(*r) : "");
    return r ? std::string() : r.error();
  }
  json::value exec(std::string_view query, json::array values = {}) {
    return ok("plugin:sql|execute",
              json::object{{"db", db}, {"query", query}, {"values", std::move(values)}});
  }
  json::value select(std::string_view query, json::array values = {}) {
    return ok("plugin:sql|select",
              json::object{{"db", db}, {"query", query}, {"values", std::move(values)}});
  }
  std::string exec_fails(std::string_view query, json::array values = {}) {
    return fails("plugin:sql|execute",
                 json::object{{"db", db}, {"query", query}, {"values", std::move(values)}});
  }
  void load() { EXPECT_EQ(ok("plugin:sql|load", json::object{{"db", db}}), json::value(db)); }

  // A batch's statements from (query, values) pairs.
  static json::array statements(
      std::initializer_list<std::pair<std::string_view, json::array>> list) {
    json::array out;
    for (const auto& [query, values] : list)
      out.push_back(json::object{{"query", query}, {"values", values}});
    return out;
  }
  host::command_result batch(json::array list, std::string_view mode = "") {
    json::object args{{"db", db}, {"statements", std::move(list)}};
    // An empty mode leaves the key out altogether, so the command sees it as absent rather than as
    // an empty string.
    if (!mode.empty()) args["mode"] = mode;
    return call("plugin:sql|batch", args);
  }

  std::string db = "sqlite:velmor.db";
};

}  // namespace velmor::testing
