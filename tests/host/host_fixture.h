#pragma once
// A host as the window builds it, minus the window: pools, router, SQL bridge, opener and the
// application commands, with the configuration directory in a fresh temporary directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include <boost/json/parse.hpp>

#include "host/command_router.h"
#include "host/light_commands.h"
#include "host/link_opener.h"
#include "host/sql_bridge.h"
#include "host/sql_commands.h"
#include "host/worker_pools.h"

namespace velmor::testing {

class temp_dir {
 public:
  temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmor-host-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class host_test : public ::testing::Test {
 protected:
  host_test()
      : config_dir(tmp.path() / "config" / "app.velmor.billiard"),
        bridge(config_dir),
        router(pools) {
    host::add_sql_commands(router, bridge);
    host::add_light_commands(router);
    host::add_opener_command(router);
  }

  // One call through the router, as the channel makes it, waiting for its single reply.
  host::command_result call_text(std::string_view name, std::string_view args_json) {
    std::promise<host::command_result> done;
    auto reply = done.get_future();
    router.invoke_text(name, args_json,
                       [&done](host::command_result r) { done.set_value(std::move(r)); });
    return reply.get();
  }

  host::command_result call(std::string_view name, const boost::json::value& args) {
    std::promise<host::command_result> done;
    auto reply = done.get_future();
    router.invoke(name, args, [&done](host::command_result r) { done.set_value(std::move(r)); });
    return reply.get();
  }

  temp_dir tmp;
  std::filesystem::path config_dir;
  host::sql_bridge bridge;
  host::worker_pools pools;
  host::command_router router;
};

}  // namespace velmor::testing
