#include "host/db_damage_dialog.h"

#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "host/db_damage_commands.h"
#include "host/gobject_ptr.h"

namespace velmor::host {

namespace {

using ask_result = std::expected<std::optional<std::filesystem::path>, std::string>;

struct weak_window {
  explicit weak_window(GtkWindow* w) { g_weak_ref_init(&ref, w); }
  ~weak_window() { g_weak_ref_clear(&ref); }
  weak_window(const weak_window&) = delete;
  weak_window& operator=(const weak_window&) = delete;
  GWeakRef ref{};
};

struct ask_call {
  std::shared_ptr<weak_window> parent;
  std::string title;
  std::promise<ask_result> done;
};

std::optional<std::filesystem::path> ask_open_path(GtkWindow* parent, const std::string& title) {
  auto chooser = gobject_ptr<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
      title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr));
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser.get());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser.get()), TRUE);
  gtk_file_chooser_set_local_only(fc, TRUE);
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (folder == nullptr || !g_file_test(folder, G_FILE_TEST_IS_DIR)) folder = g_get_home_dir();
  gtk_file_chooser_set_current_folder(fc, folder);
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser.get())) != GTK_RESPONSE_ACCEPT)
    return std::nullopt;
  g_string_ptr file(gtk_file_chooser_get_filename(fc));
  if (!file) return std::nullopt;
  return std::filesystem::path(file.get());
}

gboolean run_on_main(gpointer data) {
  std::unique_ptr<ask_call> call(static_cast<ask_call*>(data));
  auto window =
      gobject_ptr<GtkWindow>::adopt(static_cast<GtkWindow*>(g_weak_ref_get(&call->parent->ref)));
  if (!window) {
    call->done.set_value(std::unexpected(std::string("The window is closed")));
  } else {
    call->done.set_value(ask_open_path(window.get(), call->title));
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void add_database_damage_dialog_commands(command_router& router, sql_bridge& bridge,
                                         GtkWindow* parent, bool automation) {
  const char* scripted = automation ? std::getenv("VELMOR_AUTOMATION_OPEN_FILE") : nullptr;
  if (scripted != nullptr) {
    const std::string choice(scripted);
    add_database_damage_commands(router, bridge,
                                 [choice](std::string_view, std::string_view) -> ask_result {
                                   if (choice.empty()) return std::nullopt;
                                   return std::filesystem::path(choice);
                                 });
    return;
  }
  auto weak = std::make_shared<weak_window>(parent);
  add_database_damage_commands(router, bridge,
                               [weak](std::string_view title, std::string_view) -> ask_result {
                                 auto* call = new ask_call{weak, std::string(title), {}};
                                 auto answer = call->done.get_future();
                                 g_main_context_invoke(nullptr, run_on_main, call);
                                 return answer.get();
                               });
}

}  // namespace velmor::host
