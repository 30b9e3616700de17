/*
 * Runs GTK file choosers and lets worker threads use them. A worker packs its question into a
 * heap-allocated ask_call, hands it to the main context and blocks on a future; run_on_main shows
 * the chooser and fulfils the promise. A path, a cancel (nullopt) and a closed window (a failure
 * text) stay distinct all the way back to the worker.
 */
#include "host/save_dialog.h"

#include <future>
#include <memory>
#include <string>

#include "host/gobject_ptr.h"
#include "host/save_text_file.h"

namespace velmor::host {

namespace {

using ask_result = std::expected<std::optional<std::filesystem::path>, std::string>;

// The window is held weakly: a chooser asked for after the window closed gets a failure instead
// of a dangling parent.
struct weak_window {
  explicit weak_window(GtkWindow* w) { g_weak_ref_init(&ref, w); }
  ~weak_window() { g_weak_ref_clear(&ref); }
  weak_window(const weak_window&) = delete;
  weak_window& operator=(const weak_window&) = delete;
  GWeakRef ref{};
};

struct ask_call {
  // Shared with the callable that made the call, so both stay valid for as long as either the
  // callable or a pending call needs them.
  std::shared_ptr<weak_window> parent;
  std::shared_ptr<const chooser_fn> chooser;
  std::string title;
  std::string suggested;
  std::promise<ask_result> done;
};

gboolean run_on_main(gpointer data) {
  // Takes ownership of the call, which is freed on return, after the promise has been set on
  // either branch.
  std::unique_ptr<ask_call> call(static_cast<ask_call*>(data));
  // The weak reference yields a strong one here, so the window object cannot be freed while the
  // chooser runs its nested main loop.
  auto window =
      gobject_ptr<GtkWindow>::adopt(static_cast<GtkWindow*>(g_weak_ref_get(&call->parent->ref)));
  if (!window) {
    call->done.set_value(std::unexpected(std::string("The window is closed")));
  } else {
    call->done.set_value((*call->chooser)(window.get(), call->title, call->suggested));
  }
  return G_SOURCE_REMOVE;
}

// A modal local-files chooser that opens in the user's documents folder (the home folder when
// there is none).
gobject_ptr<GtkFileChooserNative> new_chooser(GtkWindow* parent, std::string_view title,
                                              GtkFileChooserAction action) {
  // GTK needs a terminated C string, which a string_view does not promise.
  const std::string title_text(title);
  auto chooser = gobject_ptr<GtkFileChooserNative>::adopt(
      gtk_file_chooser_native_new(title_text.c_str(), parent, action, nullptr, nullptr));
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser.get());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser.get()), TRUE);
  gtk_file_chooser_set_local_only(fc, TRUE);
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (folder == nullptr || !g_file_test(folder, G_FILE_TEST_IS_DIR)) folder = g_get_home_dir();
  gtk_file_chooser_set_current_folder(fc, folder);
  return chooser;
}

std::optional<std::filesystem::path> run_chooser(GtkFileChooserNative* chooser) {
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) != GTK_RESPONSE_ACCEPT) return std::nullopt;
  // The name is null when the choice has no local path; that is answered like a cancel.
  g_string_ptr file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser)));
  if (!file) return std::nullopt;
  return std::filesystem::path(file.get());
}

}  // namespace

std::optional<std::filesystem::path> ask_save_path(GtkWindow* parent, std::string_view title,
                                                   std::string_view suggested_name) {
  const std::string name(suggested_name);
  auto chooser = new_chooser(parent, title, GTK_FILE_CHOOSER_ACTION_SAVE);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser.get());
  gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  gtk_file_chooser_set_current_name(fc, name.c_str());
  return run_chooser(chooser.get());
}

std::optional<std::filesystem::path> ask_open_path(GtkWindow* parent, std::string_view title) {
  auto chooser = new_chooser(parent, title, GTK_FILE_CHOOSER_ACTION_OPEN);
  return run_chooser(chooser.get());
}

ask_path_fn ask_path_from_worker(GtkWindow* parent, chooser_fn chooser) {
  // std::function needs a copyable callable and weak_window cannot be copied, so the callable
  // holds shared pointers instead.
  auto weak = std::make_shared<weak_window>(parent);
  auto shared = std::make_shared<const chooser_fn>(std::move(chooser));
  return [weak, shared](std::string_view title, std::string_view suggested) -> ask_result {
    auto* call = new ask_call{weak, shared, std::string(title), std::string(suggested), {}};
    // The future must be taken before the call is handed over: run_on_main may have deleted it by
    // the time the next line returns.
    auto answer = call->done.get_future();
    // On a thread that already owns the main context this runs the chooser directly, so the wait
    // below finds its answer ready.
    g_main_context_invoke(nullptr, run_on_main, call);
    return answer.get();
  };
}

ask_path_fn ask_save_path_from_worker(GtkWindow* parent) {
  return ask_path_from_worker(parent, ask_save_path);
}

void add_save_dialog_command(command_router& router, GtkWindow* parent) {
  add_save_text_command(router, ask_save_path_from_worker(parent));
}

}  // namespace velmor::host
