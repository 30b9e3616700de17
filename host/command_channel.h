#pragma once
// The page ↔ host command channel: a script message handler with reply, reachable only from the
// channel world of the application's own pages.
#include <webkit2/webkit2.h>

#include "host/command_router.h"

namespace velmor::host {

class command_channel {
 public:
  // The router must outlive the channel.
  command_channel(WebKitUserContentManager* manager, command_router& router);
  ~command_channel();
  command_channel(const command_channel&) = delete;
  command_channel& operator=(const command_channel&) = delete;

  // Messages are accepted only while this view shows a page of the application's scheme.
  void watch(WebKitWebView* view) { view_ = view; }

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);

  WebKitUserContentManager* manager_;
  command_router& router_;
  WebKitWebView* view_ = nullptr;
  gulong handler_id_ = 0;
};

}  // namespace velmor::host
