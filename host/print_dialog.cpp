#include "host/print_dialog.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "host/gobject_ptr.h"

namespace velmor::host {

namespace json = boost::json;

namespace {

// The view is held weakly: a print asked for as the window closes finds nothing to print.
struct print_call {
  explicit print_call(WebKitWebView* view, std::string file) : pdf(std::move(file)) {
    g_weak_ref_init(&ref, view);
  }
  ~print_call() { g_weak_ref_clear(&ref); }
  print_call(const print_call&) = delete;
  print_call& operator=(const print_call&) = delete;
  GWeakRef ref{};
  std::string pdf;  // empty: show the dialog
};

// The operation holds itself until it has finished (printing goes on after the dialog closed).
void release_when_finished(WebKitPrintOperation* op) {
  g_signal_connect(op, "finished",
                   G_CALLBACK(+[](WebKitPrintOperation* self, gpointer) { g_object_unref(self); }),
                   nullptr);
}

gboolean print_on_main(gpointer data) {
  std::unique_ptr<print_call> call(static_cast<print_call*>(data));
  auto view =
      gobject_ptr<WebKitWebView>::adopt(static_cast<WebKitWebView*>(g_weak_ref_get(&call->ref)));
  if (!view) return G_SOURCE_REMOVE;
  WebKitPrintOperation* op = webkit_print_operation_new(view.get());
  if (!call->pdf.empty()) {
    auto settings = gobject_ptr<GtkPrintSettings>::adopt(gtk_print_settings_new());
    g_string_ptr uri(g_filename_to_uri(call->pdf.c_str(), nullptr, nullptr));
    gtk_print_settings_set_printer(settings.get(), "Print to File");
    gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    if (uri) gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, uri.get());
    webkit_print_operation_set_print_settings(op, settings.get());
    release_when_finished(op);
    webkit_print_operation_print(op);
    return G_SOURCE_REMOVE;
  }
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view.get()));
  GtkWindow* parent = gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
  release_when_finished(op);
  if (webkit_print_operation_run_dialog(op, parent) == WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL) {
    // Cancelled: nothing prints, and no "finished" follows.
    g_object_unref(op);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void add_print_command(command_router& router, WebKitWebView* view, bool automation) {
  const char* scripted = automation ? std::getenv("VELMOR_AUTOMATION_PRINT_TO") : nullptr;
  const std::string pdf = scripted != nullptr ? std::string(scripted) : std::string();
  // Answered on the main thread, which receives the page's calls; the dialog follows from the
  // main loop, after the answer.
  router.add_immediate(std::string(print_page_cmd),
                       [view, pdf](const json::object&) -> command_result {
                         auto call = std::make_unique<print_call>(view, pdf);
                         g_idle_add(print_on_main, call.release());
                         return json::value(json::object{{"status", "shown"}});
                       });
}

}  // namespace velmor::host
