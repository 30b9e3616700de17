#include "host/command_channel.h"

#include <string>

#include <boost/json/parse.hpp>

#include "host/gobject_ptr.h"
#include "host/page_scripts.h"

namespace velmor::host {

namespace json = boost::json;

namespace {

// One pending answer. It owns a reference to its reply and to the JavaScript context the value is
// built in, and refers to nothing else, so it stays valid whatever happens to the window meanwhile.
// It is released on the main thread only.
struct pending_reply {
  pending_reply(WebKitScriptMessageReply* r, JSCContext* c, text_result t)
      : reply(r), context(c), result(std::move(t)) {}
  pending_reply(const pending_reply&) = delete;
  pending_reply& operator=(const pending_reply&) = delete;

  WebKitScriptMessageReply* reply;
  JSCContext* context;
  text_result result;  // the result's JSON text, written on the thread that did the work

  ~pending_reply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

// WebKit may be touched only from the GTK main thread: every answer is handed over to it.
gboolean deliver(gpointer data) {
  std::unique_ptr<pending_reply> p(static_cast<pending_reply*>(data));
  if (p->result) {
    gobject_ptr<JSCValue> value =
        gobject_ptr<JSCValue>::adopt(jsc_value_new_string(p->context, p->result->c_str()));
    webkit_script_message_reply_return_value(p->reply, value.get());
  } else {
    webkit_script_message_reply_return_error_message(p->reply, p->result.error().c_str());
  }
  return G_SOURCE_REMOVE;
}

// Takes over one reference to reply and to context. On the main thread (an immediate command, a
// refused call) the answer goes out at once.
void answer_owned(WebKitScriptMessageReply* reply, JSCContext* context, text_result result) {
  g_main_context_invoke(
      nullptr, deliver,
      std::make_unique<pending_reply>(reply, context, std::move(result)).release());
}

void answer(WebKitScriptMessageReply* reply, JSCContext* context, text_result result) {
  answer_owned(webkit_script_message_reply_ref(reply),
               static_cast<JSCContext*>(g_object_ref(context)), std::move(result));
}

bool from_app_page(WebKitWebView* view) {
  if (view == nullptr) return false;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr) return false;
  const std::string_view u(uri);
  return u.starts_with(app_origin) &&
         (u.size() == app_origin.size() || u[app_origin.size()] == '/');
}

void dispatch(command_router& router, JSCValue* value, WebKitScriptMessageReply* reply,
              JSCContext* context) {
  g_string_ptr text(jsc_value_to_string(value));
  std::error_code ec;
  json::value call = json::parse(text.get(), ec);
  if (ec) {
    answer(reply, context, std::unexpected("the command call could not be read: " + ec.message()));
    return;
  }
  json::object* obj = call.if_object();
  const json::value* cmd = obj ? obj->if_contains("cmd") : nullptr;
  if (cmd == nullptr || !cmd->is_string()) {
    answer(reply, context,
           std::unexpected(std::string("a command call must be the JSON text of {cmd, args}")));
    return;
  }
  json::value* args = obj->if_contains("args");
  // The references taken here travel with the one reply call, which may run on a worker thread;
  // they are dropped on the main thread after the answer went out.
  WebKitScriptMessageReply* held = webkit_script_message_reply_ref(reply);
  auto* ctx = static_cast<JSCContext*>(g_object_ref(context));
  const json::string& name = cmd->get_string();
  router.invoke_for_text(std::string_view(name.data(), name.size()),
                         args ? std::move(*args) : json::value(json::object{}),
                         [held, ctx](text_result r) { answer_owned(held, ctx, std::move(r)); });
}

}  // namespace

command_channel::command_channel(WebKitUserContentManager* manager, command_router& router)
    : manager_(manager), router_(router) {
  const std::string name(channel_name);
  const std::string world(channel_world);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_, name.c_str(),
                                                                         world.c_str());
  const std::string signal = "script-message-with-reply-received::" + name;
  handler_id_ = g_signal_connect(manager_, signal.c_str(), G_CALLBACK(on_message), this);
}

command_channel::~command_channel() {
  g_signal_handler_disconnect(manager_, handler_id_);
  const std::string name(channel_name);
  const std::string world(channel_world);
  webkit_user_content_manager_unregister_script_message_handler_in_world(manager_, name.c_str(),
                                                                         world.c_str());
}

gboolean command_channel::on_message(WebKitUserContentManager*, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<command_channel*>(data);
  JSCContext* context = jsc_value_get_context(value);
  // The channel world exists only in our own pages; checking the view's address as well keeps a
  // page the window navigated to away from the database and the lights.
  if (!from_app_page(self->view_)) {
    answer(reply, context,
           std::unexpected(
               std::string("the command channel is only open to the application's pages")));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    answer(reply, context,
           std::unexpected(std::string("a command call must be the JSON text of {cmd, args}")));
    return TRUE;
  }
  try {
    dispatch(self->router_, value, reply, context);
  } catch (const std::exception& e) {
    // Nothing a page sends may take the host down; the call fails with the reason instead.
    answer(reply, context, std::unexpected(std::string(e.what())));
  }
  return TRUE;
}

}  // namespace velmor::host
