// velmor-billiard: the desktop host. One window with a web view showing the embedded interface at
// velmor://app/, the command channel behind window.__VELMOR_HOST__, the SQL bridge, the link
// opener, the light commands, the save dialog (billiard_save_text_file) and the print dialog
// (billiard_print_page).
//
// Driving it from WebDriver (end-to-end tests):
//   WebKitWebDriver --port=<free port>, then a new session with the capabilities
//     { browserName: "velmor-billiard",  // any name; WebKitWebDriver does not check it
//       "webkitgtk:browserOptions": { binary: "<build>/host/velmor-billiard", args:
//       ["--automation"] } }
//   The window loads velmor://app/ by itself; navigating to velmor://app/ again is fine.
//   Run it under Xvfb (xvfb-run -a) with XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME pointing
//   into a temporary directory: the database lands in
//   $XDG_CONFIG_HOME/app.velmor.billiard/velmor.db, localStorage under
//   $XDG_DATA_HOME/app.velmor.billiard. window.__VELMOR_HOST__.invoke(cmd, args) resolves with the
//   command's JSON result and rejects with the failure text as a plain string (not an Error). The
//   link opener runs `xdg-open <url>` found on PATH; put a recorder first on PATH to observe it.
//   VELMOR_WEB_CONSOLE=1 copies the page's console to standard error (WebKit's log).
//
// From a terminal: velmor-billiard --help (which lists them all) | --version | light … |
// serial-ports | backup FILE | restore FILE
//
// One window per configuration folder: a second start (without a command) brings the running
// window forward and ends; see host/single_instance.h. The folders and files of the program are
// the user's alone (host/private_files.h); the machine's default cloud address is handed to the
// page (host/installed_server.h).
#include <gtk/gtk.h>

#include <filesystem>
#include <iostream>
#include <string_view>
#include <vector>

#include "host/app_window.h"
#include "host/backup.h"
#include "host/backup_dialog.h"
#include "host/cli.h"
#include "host/command_router.h"
#include "host/db_damage_dialog.h"
#include "host/installed_server.h"
#include "host/light_commands.h"
#include "host/link_opener.h"
#include "host/print_dialog.h"
#include "host/private_files.h"
#include "host/save_dialog.h"
#include "host/single_instance.h"
#include "host/sql_bridge.h"
#include "host/sql_commands.h"
#include "host/worker_pools.h"

namespace {

constexpr std::string_view version_text = "velmor-billiard 0.1.0";

// The options GTK takes itself (gtk_init removes them from argv).
bool gtk_option(std::string_view a) {
  for (const std::string_view prefix :
       {"--display", "--gdk-", "--gtk-", "--g-fatal-warnings", "--class", "--name"}) {
    if (a.starts_with(prefix)) return true;
  }
  return false;
}

// The folders of the window's web storage (the signed-in account lives there) and its cache.
std::vector<std::filesystem::path> web_dirs() {
  return {std::filesystem::path(g_get_user_data_dir()) / "app.velmor.billiard",
          std::filesystem::path(g_get_user_cache_dir()) / "app.velmor.billiard"};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  bool automation = false;
  for (const auto a : args) {
    if (a == "--version") {
      std::cout << version_text << '\n';
      return 0;
    }
    if (a == "--help" || a == "-h") {
      std::cout << velmor::host::usage();
      return 0;
    }
    if (a == "--automation") automation = true;
  }
  // Everything the program and the web view's processes create from here on is the user's alone:
  // the database, its journal, backups, web storage with the refresh token, the cache.
  velmor::host::restrict_new_files();
  if (auto status = velmor::host::run_cli(args, std::cout, std::cerr)) return *status;
  // A mistyped command must not open a window. WebDriver's starts pass what they were given.
  if (!automation) {
    for (const auto a : args) {
      if (gtk_option(a)) continue;
      std::cerr << "velmor-billiard: "
                << (a.starts_with("-") ? "unknown option " : "unknown command ") << a
                << "\nTry \"velmor-billiard --help\".\n";
      return 2;
    }
  }

  // Declared so that destruction runs window, router, pools (joining running work), then bridge:
  // nothing still running can reach a destroyed object.
  const auto config_dir = velmor::host::hall_config_dir();
  // Folders an older version left readable by others are tightened; without a configuration folder
  // the window still opens, and the page shows why the database cannot start.
  const auto private_config = velmor::host::make_private_tree(config_dir);
  for (const auto& dir : web_dirs()) {
    if (auto done = velmor::host::make_private_tree(dir); !done)
      std::cerr << "velmor-billiard: " << done.error() << '\n';
  }
  std::unique_ptr<velmor::host::single_instance> instance;
  if (private_config) {
    const char* startup_id = g_getenv("DESKTOP_STARTUP_ID");
    instance = velmor::host::single_instance::claim(config_dir.string(),
                                                    startup_id != nullptr ? startup_id : "");
    if (instance->which() == velmor::host::single_instance::role::forwarded) {
      std::cerr << "velmor-billiard: " << instance->note() << '\n';
      return 0;
    }
    if (!instance->note().empty()) std::cerr << "velmor-billiard: " << instance->note() << '\n';
  }

  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "velmor-billiard: cannot start the window system (is DISPLAY set?)\n";
    return 1;
  }

  // Held while the window runs, so that a restore never replaces the database under it.
  // Without a folder for it there is no lock to take and no database to replace: the window opens
  // and the page shows why the database cannot start.
  auto running =
      velmor::host::running_lock::acquire(config_dir, velmor::host::running_lock::mode::shared);
  if (!running && running.error() == velmor::host::running_lock::restore_in_progress) {
    std::cerr << "velmor-billiard: " << running.error() << '\n';
    return 1;
  }
  velmor::host::sql_bridge bridge(config_dir);
  velmor::host::worker_pools pools;
  velmor::host::command_router router(pools);
  velmor::host::add_sql_commands(router, bridge);
  velmor::host::add_light_commands(router);
  velmor::host::add_opener_command(router);

  std::string warning;
  const auto server = velmor::host::read_installed_server(
      g_getenv("VELMOR_API_URL"), velmor::host::installed_server_file, &warning);
  if (!warning.empty()) std::cerr << "velmor-billiard: " << warning << '\n';
  velmor::host::app_window window(
      velmor::host::window_options{.automation = automation,
                                   .installed_server = server ? server->address : std::string()},
      router);
  if (instance) {
    instance->on_present([&window](const std::string& startup_id) { window.present(startup_id); });
  }
  velmor::host::add_save_dialog_command(
      router, GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(window.view()))));
  velmor::host::add_print_command(router, window.view(), automation);
  velmor::host::add_backup_dialog_command(
      router, GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(window.view()))),
      velmor::host::hall_database_path(config_dir));
  velmor::host::add_database_damage_dialog_commands(
      router, bridge, GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(window.view()))), automation);
  window.show();
  gtk_main();
  // The window is gone: the next start may open its own while this process finishes below.
  if (instance) instance->release();

  // The network process writes web storage (the signed-in account, the interface settings) on a
  // short timer. The window is gone already, so lingering a moment is invisible to the operator,
  // and what the page stored in its last second still reaches the disk.
  GMainLoop* linger = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(
      1500,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      linger);
  g_main_loop_run(linger);
  g_main_loop_unref(linger);
  return 0;
}
