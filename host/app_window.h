#pragma once
// The application's single window "main": a GTK window holding the web view that shows the
// embedded interface. Closing it ends the program.
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/command_channel.h"
#include "host/command_router.h"
#include "host/gobject_ptr.h"

namespace velmor::host {

// Whether windows draw with the GPU: VELMOR_RENDERING ("gpu" or "cpu") when set, otherwise whether
// the machine has a DRM render node. Without one, Mesa's software OpenGL makes WebKit's GPU path
// far slower than its CPU renderer.
bool gpu_rendering();

// Makes a view that has not loaded anything yet draw on the CPU.
void draw_on_cpu(WebKitWebView* view);

struct window_options {
  // Lets WebKitWebDriver drive this window.
  bool automation = false;
  // The machine's default cloud address, handed to the page ("" for none).
  std::string installed_server;
};

class app_window {
 public:
  app_window(const window_options& options, command_router& router);
  ~app_window();
  app_window(const app_window&) = delete;
  app_window& operator=(const app_window&) = delete;
  app_window(app_window&&) = delete;
  app_window& operator=(app_window&&) = delete;

  void show();
  // Brings the window forward (a second start asked for it), with that start's start-up
  // notification id when it had one, so that the desktop lets the window take the focus.
  void present(const std::string& startup_id);
  // The web view, while the window exists.
  [[nodiscard]] WebKitWebView* view() const { return view_; }

 private:
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);

  gobject_ptr<WebKitWebsiteDataManager> data_manager_;
  gobject_ptr<WebKitWebContext> context_;
  gobject_ptr<WebKitUserContentManager> content_;
  std::unique_ptr<command_channel> channel_;
  GtkWidget* window_ = nullptr;    // owned by GTK's list of toplevels until destroyed
  WebKitWebView* view_ = nullptr;  // owned by window_
  gulong automation_handler_ = 0;
  gulong destroy_handler_ = 0;
  gulong close_handler_ = 0;
};

}  // namespace velmor::host
