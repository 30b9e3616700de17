/*
 * Runs subcommands in the terminal and turns each outcome into an exit status. run_cli picks a
 * handler by the first argument and passes it the rest; nullopt tells the caller that no
 * subcommand was named. The light and serial port handlers send their work through a command
 * router built for that one call, while backup, restore and check work on the database file
 * directly. Error texts go to `err`, whereas the damage that check finds is a result and goes to
 * `out`.
 */
#include "host/cli.h"

#include <algorithm>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "host/backup.h"
#include "host/command_router.h"
#include "host/db_check.h"
#include "host/db_salvage.h"
#include "host/light_commands.h"
#include "host/light_drivers/dispatch.h"
#include "host/worker_pools.h"

namespace velmor::host {

namespace json = boost::json;

namespace {

constexpr std::string_view light_usage =
    "usage: velmor-billiard light --driver ID --config JSON [--ca-cert PEM_FILE] "
    "(--on|--off|--state)\n";

// The configuration with the PEM file's text as its `ca_cert`: a certificate is many lines, which
// nobody wants to escape by hand inside --config.
std::expected<std::string, std::string> with_ca_cert(const std::string& config,
                                                     const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream pem;
  // Inserting a stream buffer that yields no characters sets the fail bit, so an empty PEM file is
  // refused here just like one that cannot be opened.
  if (!in || !(pem << in.rdbuf())) return std::unexpected("cannot read " + file);
  // With an error code passed in, malformed JSON is reported through `ec` instead of an exception,
  // and ends as a usage message.
  boost::system::error_code ec;
  json::value parsed = json::parse(config, ec);
  if (ec || !parsed.is_object())
    return std::unexpected(std::string("--ca-cert needs --config to be a JSON object"));
  // Indexing inserts the key or overwrites it, so a `ca_cert` already present in --config gives
  // way to the file's text.
  parsed.as_object()["ca_cert"] = pem.str();
  return json::serialize(parsed);
}

// Runs one command through the same router the window uses and waits for its reply.
command_result call(std::string_view name, json::object args) {
  // Declared before the router that is built on them, so that the pools are destroyed after it.
  worker_pools pools;
  command_router router(pools);
  add_light_commands(router);
  std::promise<command_result> done;
  auto reply = done.get_future();
  router.invoke(name, json::value(std::move(args)),
                [&done](command_result r) { done.set_value(std::move(r)); });
  // Blocks until the callback has delivered the reply. The wait also keeps `done` alive for the
  // callback, which holds it by reference; returning earlier would leave that reference dangling.
  return reply.get();
}

// Reads and checks all its arguments before it calls a command, so a usage error never switches
// anything. When --driver, --config or --ca-cert is repeated, the last value counts.
int light(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  std::optional<std::string> driver;
  std::optional<std::string> config;
  std::optional<std::string> ca_cert_file;
  // What was asked: switch on, switch off, or read the state back; one of them.
  enum class ask { on, off, state };
  std::optional<ask> wanted;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // An option standing last has no value to take and falls through to the unexpected argument
    // branch. Otherwise the next argument is consumed whatever it looks like: in `--driver --on`,
    // the driver id becomes "--on" and no action is recorded.
    if ((a == "--driver" || a == "--config" || a == "--ca-cert") && i + 1 < args.size()) {
      (a == "--driver" ? driver : a == "--config" ? config : ca_cert_file) = std::string(args[++i]);
    } else if (a == "--on" || a == "--off" || a == "--state") {
      const ask now = a == "--on" ? ask::on : a == "--off" ? ask::off : ask::state;
      // Repeating the same action is harmless; only two different ones conflict. `--on --on`
      // passes, `--on --off` ends with status 2.
      if (wanted && *wanted != now) {
        err << "velmor-billiard light: give one of --on, --off or --state\n" << light_usage;
        return 2;
      }
      wanted = now;
    } else {
      err << "velmor-billiard light: unexpected argument " << a << "\n" << light_usage;
      return 2;
    }
  }
  if (!driver || !config || !wanted) {
    err << light_usage;
    return 2;
  }
  // The merged text takes the place of --config, so both calls further down send a single
  // configuration that already holds the certificate.
  if (ca_cert_file) {
    auto merged = with_ca_cert(*config, *ca_cert_file);
    if (!merged) {
      err << "velmor-billiard light: " << merged.error() << '\n';
      return 2;
    }
    config = std::move(*merged);
  }
  // The page may store an id this build does not know and gets a silent no-op; a person checking
  // a relay from a terminal must not read "ok" for a light nothing switched.
  if (light::find_driver(*driver) == nullptr) {
    err << "velmor-billiard light: unknown driver \"" << *driver << "\"; known drivers: ";
    // The exchange yields the empty separator the first time and ", " from then on, so the list
    // reads `a, b, c` without a stray comma at either end.
    for (std::string_view sep; const auto& known : light::drivers())
      err << std::exchange(sep, ", ") << known.id;
    err << '\n';
    return 2;
  }
  if (*wanted == ask::state) {
    // The configuration travels as JSON text inside a string value, not as a nested object; the
    // toggle call below does the same.
    const auto result =
        call("billiard_read_light", json::object{{"driver", *driver}, {"config", *config}});
    if (!result) {
      err << result.error() << '\n';
      return 1;
    }
    out << "light: " << result->as_string().c_str() << '\n';
    return 0;
  }
  // The state request has returned by now, so anything that is not `on` is `off`.
  const bool on = *wanted == ask::on;
  const auto result = call("billiard_toggle_light",
                           json::object{{"driver", *driver}, {"config", *config}, {"on", on}});
  if (!result) {
    err << result.error() << '\n';
    return 1;
  }
  out << "light " << (on ? "on" : "off") << ": ok\n";
  return 0;
}

// Prints one port per line with no heading, which suits scripts. An empty list prints nothing and
// still counts as success.
int serial_ports(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  if (!args.empty()) {
    err << "usage: velmor-billiard serial-ports\n";
    return 2;
  }
  const auto result = call("billiard_list_serial_ports", {});
  if (!result) {
    err << result.error() << '\n';
    return 1;
  }
  for (const auto& port : result->as_array()) out << port.as_string().c_str() << '\n';
  return 0;
}

// backup FILE / restore FILE on the database the window uses.
int backup_or_restore(std::string_view verb, std::span<const std::string_view> args,
                      std::ostream& out, std::ostream& err) {
  // A leading "--" is refused so that a mistyped option does not become a file name; a file really
  // named that way can be given as `./--name`.
  if (args.size() != 1 || args[0].empty() || args[0].starts_with("--")) {
    err << "usage: velmor-billiard " << verb << " FILE\n";
    return 2;
  }
  const std::filesystem::path file(args[0]);
  const auto database = hall_database_path(hall_config_dir());
  if (verb == "backup") {
    if (auto done = backup_database(database, file); !done) {
      err << "velmor-billiard backup: " << done.error() << '\n';
      return 1;
    }
    out << "backed up " << database.string() << " to " << file.string() << '\n';
    return 0;
  }
  // Whatever verb is not "backup" ends up restoring, so callers must pass only these two words, as
  // run_cli does.
  auto done = restore_database(database, file);
  if (!done) {
    err << "velmor-billiard restore: " << done.error() << '\n';
    return 1;
  }
  out << "restored " << file.string() << " into " << database.string() << '\n';
  // The restore succeeded either way; the extra line appears only when queued changes were
  // actually lost, so that the operator learns of it.
  if (done->dropped_operations > 0) {
    out << done->dropped_operations
        << " change(s) queued for the cloud in the backup were dropped; a signed-in device takes "
           "the cloud's state\n";
  }
  return 0;
}

// check [FILE]: the full integrity check of the hall's database (or FILE), read-only, also while
// the window is open. 0 when it is intact, 1 when it is damaged or cannot be checked.
int check(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  if (args.size() > 1 || (args.size() == 1 && (args[0].empty() || args[0].starts_with("--")))) {
    err << "usage: velmor-billiard check [FILE]\n";
    return 2;
  }
  const std::filesystem::path file =
      args.empty() ? hall_database_path(hall_config_dir()) : std::filesystem::path(args[0]);
  // An error here means the check could not be carried out, which is different from a report that
  // lists problems. Both give status 1, but only the first writes to `err`.
  auto report = check_file(file, check_depth::full, 20);
  if (!report) {
    err << "velmor-billiard check: " << report.error() << '\n';
    return 1;
  }
  if (report->ok()) {
    out << file.string() << ": intact (integrity check ok)\n";
    return 0;
  }
  out << file.string() << " is damaged:\n";
  for (const auto& problem : report->problems) out << "  " << problem << '\n';
  // A best effort on top of the report: if the salvage fails or finds no operations, the line is
  // simply left out and the status stays 1.
  if (auto salvage = salvage_outbox_file(file); salvage && !salvage->operations.empty()) {
    out << salvage->operations.size()
        << " change(s) not yet sent to the cloud can still be read from it\n";
  }
  // This advice fits only the hall's own database. A FILE named on the command line may be any
  // copy, which starting the program would not touch.
  if (args.empty()) {
    out << "Start Velmor Billiard to rebuild the hall from the cloud or restore a backup; the "
           "damaged file is kept, renamed.\n";
  }
  return 1;
}

// A raw string, printed exactly as laid out here, line breaks included. The driver ids are written
// out by hand, unlike the refusal in light(), which lists light::drivers(); a change to the
// drivers therefore has to be repeated in this text.
constexpr std::string_view usage_text =
    R"(Usage: velmor-billiard [--automation]
       velmor-billiard COMMAND [ARGUMENT...]
       velmor-billiard --help | --version

Without a command, opens the hall's window. While it is open, starting the program again brings
that window forward instead of opening a second one on the same database.

  --automation  let WebKitWebDriver drive the window (the end-to-end tests)
  -h, --help    print this help and exit
  --version     print the version and exit

Commands run in the terminal, beside an open window, and open none:
  backup FILE   copy the hall's database to FILE: one consistent copy, also while the window
                runs; FILE is readable by you alone
  restore FILE  check FILE and replace the hall's database with it (refused while the window is
                open); changes in FILE that were still queued for the cloud are dropped, and a
                signed-in device then takes the cloud's state
  light --driver ID --config JSON [--ca-cert PEM_FILE] (--on|--off|--state)
                switch one table light as the window would, or read back whether it is on;
                ID is one of http_relay, tuya, mqtt, modbus_tcp, serial_relay; JSON is the
                table's light settings
  serial-ports  list the serial ports a relay board may be on
  check [FILE]  the full integrity check of the hall's database (or FILE), read-only, also
                while the window is open; exit status 0 when intact, 1 when damaged

Files:
  $XDG_CONFIG_HOME/app.velmor.billiard/  the hall's database velmor.db (~/.config by default)
  $XDG_DATA_HOME/app.velmor.billiard/    the window's storage: settings and the signed-in account
                                         (~/.local/share by default)
  /etc/velmor-billiard/server            the cloud this PC uses unless a user names another one
                                         on the sign-in screen
The program's folders are readable by you alone (0700, files 0600).

Environment:
  VELMOR_API_URL      the cloud's address, over /etc/velmor-billiard/server
  VELMOR_RENDERING    "gpu" or "cpu": how the window draws (by default the GPU when there is one)
  VELMOR_WEB_CONSOLE  when set, the page's console messages go to standard error
)";

}  // namespace

std::string_view usage() { return usage_text; }

// `args` starts at the subcommand, without the program's name. Help is tested before the handlers,
// which would refuse it as an argument, but only in the first two places: `light --help` prints
// the help, while `light --on --help` reaches light() and ends with status 2.
std::optional<int> run_cli(std::span<const std::string_view> args, std::ostream& out,
                           std::ostream& err) {
  if (args.empty()) return std::nullopt;
  // "velmor-billiard backup --help" and the like: the whole help, on standard output.
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help" ||
      (args.size() >= 2 && (args[1] == "--help" || args[1] == "-h"))) {
    out << usage_text;
    return 0;
  }
  if (args[0] == "light") return light(args.subspan(1), out, err);
  if (args[0] == "serial-ports") return serial_ports(args.subspan(1), out, err);
  if (args[0] == "check") return check(args.subspan(1), out, err);
  if (args[0] == "backup" || args[0] == "restore")
    return backup_or_restore(args[0], args.subspan(1), out, err);
  // Window options such as --automation land here, as does any unknown word; the caller decides
  // what to do with them.
  return std::nullopt;
}

}  // namespace velmor::host
