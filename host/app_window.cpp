/*
 * Builds the window around a WebKit web view and ties its lifetime to the GTK main loop. The
 * constructor works from the inside out: storage directories, web context with the asset scheme,
 * content manager with the command channel and start scripts, then the view, the window and
 * finally the first load. GTK owns the widgets, so the object holds plain pointers that the
 * destroy handler clears. Closing by the window's button, by the page or by a WebDriver session
 * ends in that same handler, which stops the main loop.
 */
#include "host/app_window.h"

#include <filesystem>
#include <string>
#include <string_view>

#include "host/asset_scheme.h"
#include "host/installed_server.h"
#include "host/page_scripts.h"

namespace velmor::host {

namespace {

constexpr const char* app_id = "app.velmor.billiard";
constexpr const char* title = "Velmor Billiard";
constexpr int width = 1024;
constexpr int height = 720;

std::string user_dir(const char* base) { return std::string(base) + "/" + app_id; }

// Adds a script that runs at document start, before the page's own code. A null world puts it
// among the page's scripts; a name puts it in a separate script world that shares the DOM but not
// the JavaScript globals.
void add_script(WebKitUserContentManager* content, std::string_view source, const char* world) {
  // Our pages only, top frame only: a page the window navigates to never sees the host entry.
  static const char* const allow[] = {"velmor://app/*", nullptr};
  // A string_view need not end in a zero, which the C functions below rely on.
  const std::string text(source);
  WebKitUserScript* script =
      world == nullptr
          ? webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr)
          : webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                             allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The content manager holds its own reference, so the one from the constructor is given back
  // here.
  webkit_user_script_unref(script);
}

}  // namespace

// A value of VELMOR_RENDERING other than gpu or cpu counts as unset and falls through to the
// device scan. A missing or unreadable /dev/dri sets ec, which skips the loop and selects the CPU.
bool gpu_rendering() {
  const char* forced = g_getenv("VELMOR_RENDERING");
  if (forced != nullptr && std::string_view(forced) == "gpu") return true;
  if (forced != nullptr && std::string_view(forced) == "cpu") return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end;
       it.increment(ec)) {
    // For example renderD128 matches, while card0, a display node, does not.
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

void draw_on_cpu(WebKitWebView* view) {
  // Read by the web process WebKit starts at the first load; a value the user set is kept.
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

app_window::app_window(const window_options& options, command_router& router) {
  // Data and cache under the user's directories for the application, so the page's localStorage
  // (the interface's settings, account and sync state) survives a restart.
  const std::string data_dir = user_dir(g_get_user_data_dir());
  const std::string cache_dir = user_dir(g_get_user_cache_dir());
  data_manager_ = gobject_ptr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  context_ = gobject_ptr<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(data_manager_.get()));
  // Has to happen before the first load below, whose address uses this scheme.
  register_asset_scheme(context_.get());
  if (options.automation) {
    webkit_web_context_set_automation_allowed(context_.get(), TRUE);
    automation_handler_ = g_signal_connect(context_.get(), "automation-started",
                                           G_CALLBACK(on_automation_started), this);
  }

  content_ = gobject_ptr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  channel_ = std::make_unique<command_channel>(content_.get(), router);
  const std::string world(channel_world);
  add_script(content_.get(), page_bridge_script, nullptr);
  if (!options.installed_server.empty())
    add_script(content_.get(), installed_server_script(options.installed_server), nullptr);
  add_script(content_.get(), channel_world_script, world.c_str());

  // The context, the content manager and the automation flag can be given only at construction,
  // hence g_object_new with properties. The new view has a floating reference, which the window
  // takes over in gtk_container_add.
  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager", content_.get(),
      "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
  channel_->watch(view_);
  // Must come before the load at the end of the constructor, because the web process takes over
  // the environment when it starts.
  if (!gpu_rendering()) draw_on_cpu(view_);
  if (g_getenv("VELMOR_WEB_CONSOLE") != nullptr) {
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view_),
                                                                TRUE);
  }

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, "main");
  gtk_window_set_role(GTK_WINDOW(window_), "main");
  gtk_window_set_title(GTK_WINDOW(window_), title);
  gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  destroy_handler_ = g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  // window.close() and a WebDriver session closing its window end the program like the close
  // button.
  close_handler_ = g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);

  const std::string url(app_url);
  webkit_web_view_load_uri(view_, url.c_str());
}

app_window::~app_window() {
  // Handlers first: destroying the widgets below must not call back into a half-destroyed object.
  if (automation_handler_ != 0) g_signal_handler_disconnect(context_.get(), automation_handler_);
  // After the user has closed the window, on_destroy has cleared both pointers and the widgets are
  // gone with their handlers, so nothing is left to disconnect. Otherwise the destroy handler is
  // cut off first, and its step of detaching the channel from the view is done here by hand.
  if (window_ != nullptr) {
    g_signal_handler_disconnect(view_, close_handler_);
    g_signal_handler_disconnect(window_, destroy_handler_);
    channel_->watch(nullptr);
    gtk_widget_destroy(window_);
  }
  channel_.reset();
}

void app_window::show() { gtk_widget_show_all(window_); }

// Does nothing once the window has been destroyed, so a late request from a second start is
// harmless.
void app_window::present(const std::string& startup_id) {
  if (window_ == nullptr) return;
  // Setting the id of a mapped window presents it with that start's time stamp.
  if (!startup_id.empty()) gtk_window_set_startup_id(GTK_WINDOW(window_), startup_id.c_str());
  gtk_window_present(GTK_WINDOW(window_));
}

// Names the application to the WebDriver session, then connects the signal through which the
// session asks for a view to drive.
void app_window::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                       gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "velmor-billiard");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

// The program has exactly one window; a WebDriver session drives it.
WebKitWebView* app_window::on_create_web_view(WebKitAutomationSession*, gpointer self) {
  auto* w = static_cast<app_window*>(self);
  return w->view_;
}

// Only destroys the window; that emits the destroy signal, and on_destroy does the remaining work.
void app_window::on_view_close(WebKitWebView*, gpointer self) {
  auto* w = static_cast<app_window*>(self);
  if (w->window_ != nullptr) gtk_widget_destroy(w->window_);
}

// Detaches the channel before the view goes away. The cleared pointers make view() return null,
// turn present() into a no-op and let the destructor skip the widgets.
void app_window::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<app_window*>(self);
  w->channel_->watch(nullptr);
  w->window_ = nullptr;
  w->view_ = nullptr;
  gtk_main_quit();
}

}  // namespace velmor::host
