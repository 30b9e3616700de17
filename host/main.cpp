// velmor-billiard: the desktop host. One window with a web view showing the embedded interface at
// velmor://app/, the command channel behind window.__VELMOR_HOST__, the SQL bridge, the link
// opener, the light commands and the save dialog (billiard_save_text_file).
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
// From a terminal: velmor-billiard --version | light --driver ID --config JSON (--on|--off|--state)
// | serial-ports
//   | backup FILE | restore FILE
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
#include "host/light_commands.h"
#include "host/link_opener.h"
#include "host/save_dialog.h"
#include "host/sql_bridge.h"
#include "host/sql_commands.h"
#include "host/worker_pools.h"

namespace {

constexpr std::string_view version_text = "velmor-billiard 0.1.0";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  bool automation = false;
  for (const auto a : args) {
    if (a == "--version") {
      std::cout << version_text << '\n';
      return 0;
    }
    if (a == "--automation") automation = true;
  }
  if (auto status = velmor::host::run_cli(args, std::cout, std::cerr)) return *status;

  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "velmor-billiard: cannot start the window system (is DISPLAY set?)\n";
    return 1;
  }

  // Declared so that destruction runs window, router, pools (joining running work), then bridge:
  // nothing still running can reach a destroyed object.
  const auto config_dir = velmor::host::hall_config_dir();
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

  velmor::host::app_window window(velmor::host::window_options{.automation = automation}, router);
  velmor::host::add_save_dialog_command(
      router, GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(window.view()))));
  velmor::host::add_backup_dialog_command(
      router, GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(window.view()))),
      velmor::host::hall_database_path(config_dir));
  velmor::host::add_database_damage_dialog_commands(
      router, bridge, GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(window.view()))), automation);
  window.show();
  gtk_main();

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
