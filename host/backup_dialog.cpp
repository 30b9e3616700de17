#include "host/backup_dialog.h"

#include <future>
#include <memory>
#include <string>

#include "host/backup_command.h"
#include "host/gobject_ptr.h"
#include "host/save_dialog.h"

namespace velmor::host {

namespace {

using ask_result = std::expected<std::optional<std::filesystem::path>, std::string>;

// The command waits on a worker thread; the chooser must run on the GTK main thread, over a window
// that may have closed meanwhile (held weakly, so a late call fails instead of dangling).
struct pending_ask {
  GWeakRef* parent;
  std::string title;
  std::string suggested;
  std::promise<ask_result> done;
};

gboolean ask_on_main(gpointer data) {
  std::unique_ptr<pending_ask> call(static_cast<pending_ask*>(data));
  auto window = gobject_ptr<GtkWindow>::adopt(static_cast<GtkWindow*>(g_weak_ref_get(call->parent)));
  if (!window) {
    call->done.set_value(std::unexpected(std::string("The window is closed")));
  } else {
    call->done.set_value(ask_save_path(window.get(), call->title, call->suggested));
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void add_backup_dialog_command(command_router& router, GtkWindow* parent, std::filesystem::path database) {
  std::shared_ptr<GWeakRef> weak(new GWeakRef, [](GWeakRef* r) {
    g_weak_ref_clear(r);
    delete r;
  });
  g_weak_ref_init(weak.get(), parent);
  add_backup_command(router, std::move(database), [weak](std::string_view title, std::string_view suggested) -> ask_result {
    auto* call = new pending_ask{weak.get(), std::string(title), std::string(suggested), {}};
    auto answer = call->done.get_future();
    g_main_context_invoke(nullptr, ask_on_main, call);
    return answer.get();
  });
}

}  // namespace velmor::host
