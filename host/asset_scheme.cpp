/*
 * Answers requests for the application's own URI scheme from the table of embedded files. A
 * request is first matched by host, then looked up by path, decompressed and sent with its media
 * type. Every outcome, including errors, is a finished response with an HTTP status, so a request
 * is never left pending.
 */
#include "host/asset_scheme.h"

#include <string>

#include "host/assets.h"
#include "host/gobject_ptr.h"

namespace velmor::host {

namespace {

constexpr const char* scheme = "velmor";
constexpr std::string_view app_host = "app";

constexpr std::string_view missing_build_page =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Velmor Billiard</title></head>"
    "<body><p>The interface was not built into this program.</p></body></html>";

// Hands the body to WebKit without copying it. The string moves to the heap and the GBytes free
// function deletes it after the last reader is done. The data pointer is read beforehand because
// the order in which arguments are evaluated, release() among them, is not fixed.
void respond(WebKitURISchemeRequest* request, int status, std::string body,
             const char* media_type) {
  const gsize size = body.size();
  auto owned = std::make_unique<std::string>(std::move(body));
  const char* data = owned->data();
  g_bytes_ptr bytes(g_bytes_new_with_free_func(
      data, size, [](gpointer p) { std::unique_ptr<std::string>(static_cast<std::string*>(p)); },
      owned.release()));
  auto stream = gobject_ptr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = gobject_ptr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), media_type);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Host part of velmor://<host>/<path>.
std::string_view host_of(std::string_view uri) {
  const auto start = uri.find("://");
  if (start == std::string_view::npos) return {};
  const std::string_view rest = uri.substr(start + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (uri == nullptr || host_of(uri) != app_host) {
    respond(request, 404, "Not Found", "text/plain; charset=utf-8");
    return;
  }
  const auto table = embedded_assets();
  const asset* a = find_asset(table, path ? path : "/");
  if (a == nullptr) {
    // A table without an index page means no interface was embedded. Only the start page then gets
    // the explanation; other paths still answer 404.
    const bool no_build = find_asset(table, "/") == nullptr;
    if (no_build && (path == nullptr || std::string_view(path) == "/")) {
      respond(request, 200, std::string(missing_build_page), "text/html; charset=utf-8");
    } else {
      respond(request, 404, "Not Found", "text/plain; charset=utf-8");
    }
    return;
  }
  auto body = decompress(*a);
  if (!body) {
    respond(request, 500, body.error(), "text/plain; charset=utf-8");
    return;
  }
  // The temporary string gives a zero-terminated media type and lives until the call returns.
  respond(request, 200, std::move(*body), std::string(a->media_type).c_str());
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, scheme, on_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
}

}  // namespace velmor::host
