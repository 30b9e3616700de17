// Host benchmarks. Modes:
//   echo-rtt N     page → bare script-message handler that answers at once (the channel's floor)
//   bridge-rtt N   page → window.__VELMOR_HOST__.invoke("plugin:sql|select") through the real host
//   sqlite-rtt N   the same one-row select through the SQLite C API, in process
//   bare-window loaded MARKER        a bare window loading a blank page from the app scheme;
//   touches
//                                    MARKER when the page has loaded
//   bare-window drawn [same-rendering]   the same window; the page writes "[bare] first frame
//   drawn" to
//                                    the console (copied to standard error) once its first frame is
//                                    drawn; draws as the program would here when asked to
//   start (db:FILE|file:PATH|line:TEXT) -- PROGRAM ARGS...   cold start until the database FILE is
//   migrated,
//                                    PATH exists or TEXT appears on the program's output; resident
//                                    memory of the tree
// Round trips print "p50_us p99_us mean_us page_p50_us page_p99_us"; start prints "ready_ms
// rss_kib".
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "host/app_window.h"
#include "host/command_router.h"
#include "host/sql_bridge.h"
#include "host/sql_commands.h"
#include "host/worker_pools.h"
#include "process_probe.h"

namespace {

// Runs `warm` calls, then N sequential calls inside the page. The page's clock is coarse (WebKit
// rounds performance.now()), so the page times blocks of calls and divides: it returns the mean per
// call of each block of `block` calls. The window process times every call to the microsecond as
// well (see call_clock below).
constexpr int warm_calls = 200;
constexpr int block_calls = 30;

// Both sides wait until the page has settled: the interface's own start-up (its migrations, the
// first screen) runs on the same page thread as the loop and would be timed with it otherwise.
const std::string settle =
    "await new Promise((settled) => { const look = () => document.readyState === 'complete' && "
    "(!window.__VELMOR_HOST__ || document.documentElement.dataset.velmorDb) ? setTimeout(settled, "
    "1500) : "
    "setTimeout(look, 20); look(); });";

std::string rtt_script(const std::string& setup, const std::string& call, int n) {
  return settle + setup + "; for (let i = 0; i < " + std::to_string(warm_calls) + "; i++) await " +
         call + ";" + "const block = " + std::to_string(block_calls) +
         "; const t = [];"
         "for (let i = 0; i < Math.ceil(" +
         std::to_string(n) +
         " / block); i++) {"
         "  const s = performance.now();"
         "  for (let j = 0; j < block; j++) await " +
         call +
         ";"
         "  t.push((performance.now() - s) / block); }"
         "return t.map((v) => Math.round(v * 1000)).join(' ');";
}

// The moment each script message reaches the window process. Calls are sequential, so the time
// between two consecutive messages is one whole round trip: the page's call, the crossing, the
// host's work, the reply and the page's next call.
std::vector<std::chrono::steady_clock::time_point>& call_clock() {
  static std::vector<std::chrono::steady_clock::time_point> times;
  return times;
}

gboolean on_script_message(GSignalInvocationHint*, guint, const GValue*, gpointer) {
  call_clock().push_back(std::chrono::steady_clock::now());
  return TRUE;  // stay installed
}

void watch_script_messages() {
  call_clock().reserve(1 << 16);
  // Signals exist once their class has been initialised.
  g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER));
  const guint id =
      g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
  g_signal_add_emission_hook(id, 0, on_script_message, nullptr, nullptr);
}

double percentile(std::vector<double> v, double p) {
  std::ranges::sort(v);
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

// "p50 p99 mean" of the last n round trips as the window process saw them, then the page's block
// figures "p50 p99" for comparison.
void print_rtt(int n, const std::string& page_blocks) {
  const auto& times = call_clock();
  std::vector<double> trips;
  const std::size_t first =
      times.size() > static_cast<std::size_t>(n) ? times.size() - static_cast<std::size_t>(n) : 1;
  for (std::size_t i = first; i < times.size(); ++i) {
    trips.push_back(std::chrono::duration<double, std::micro>(times[i] - times[i - 1]).count());
  }
  std::vector<double> blocks;
  std::istringstream in(page_blocks);
  for (double v; in >> v;) blocks.push_back(v);
  if (trips.empty() || blocks.empty()) {
    std::cerr << "no round trips were measured\n";
    return;
  }
  double sum = 0;
  for (double v : trips) sum += v;
  std::printf("%.1f %.1f %.1f %.1f %.1f\n", percentile(trips, 0.5), percentile(trips, 0.99),
              sum / static_cast<double>(trips.size()), percentile(blocks, 0.5),
              percentile(blocks, 0.99));
}

struct run_state {
  std::string script;
  int calls = 0;
  bool started = false;
  int status = 1;
};

void on_js_done(GObject* view, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<run_state*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    std::cerr << "script failed: " << (error ? error->message : "?") << '\n';
    g_clear_error(&error);
  } else {
    char* text = jsc_value_to_string(value);
    print_rtt(state->calls, text);
    g_free(text);
    g_object_unref(value);
    state->status = 0;
  }
  gtk_main_quit();
}

void run_when_loaded(WebKitWebView* view, run_state& state) {
  g_signal_connect(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer data) {
        auto* s = static_cast<run_state*>(data);
        if (e != WEBKIT_LOAD_FINISHED || s->started) return;
        s->started = true;
        webkit_web_view_call_async_javascript_function(v, s->script.c_str(), -1, nullptr, nullptr,
                                                       nullptr, nullptr, on_js_done, s);
      }),
      &state);
}

void blank_page(WebKitURISchemeRequest* request, gpointer) {
  // The script reports the first frame drawn after the page loaded on the console, the way the
  // interface reports its first screen; it reaches standard error only where the window asks for
  // it.
  static const char page[] =
      "<!doctype html><html><head><title>blank</title></head><body><script>"
      "requestAnimationFrame(() => setTimeout(() => console.info('[bare] first frame drawn')));"
      "</script></body></html>";
  GInputStream* stream = g_memory_input_stream_new_from_data(page, sizeof page - 1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, sizeof page - 1, "text/html");
  g_object_unref(stream);
}

// A window with nothing of the host: the same scheme serving one blank page, and an echo handler.
WebKitWebView* bare_view() {
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "velmor", blank_page, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "velmor");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "velmor");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::echo",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer) -> gboolean {
                     webkit_script_message_reply_return_value(reply, value);
                     return TRUE;
                   }),
                   nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 720);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  return view;
}

int echo_rtt(int n) {
  watch_script_messages();
  run_state state;
  state.calls = n;
  state.script =
      rtt_script("const h = window.webkit.messageHandlers.echo",
                 "h.postMessage(JSON.stringify({cmd: 'plugin:sql|select', args: {db: 'x', query: "
                 "'SELECT id, name FROM t WHERE id = ?', values: [1]}}))",
                 n);
  WebKitWebView* view = bare_view();
  run_when_loaded(view, state);
  webkit_web_view_load_uri(view, "velmor://app/");
  gtk_main();
  return state.status;
}

int bridge_rtt(int n) {
  velmor::host::sql_bridge bridge(std::filesystem::path(g_get_user_config_dir()) /
                                  "app.velmor.billiard");
  velmor::host::worker_pools pools;
  velmor::host::command_router router(pools);
  velmor::host::add_sql_commands(router, bridge);
  velmor::host::app_window window({}, router);
  watch_script_messages();
  run_state state;
  state.calls = n;
  state.script = rtt_script(
      "const h = window.__VELMOR_HOST__; const db = 'sqlite:bench.db';"
      "await h.invoke('plugin:sql|load', {db});"
      "await h.invoke('plugin:sql|execute', {db, query: 'CREATE TABLE IF NOT EXISTS t (id INTEGER "
      "PRIMARY KEY, name TEXT)', values: []});"
      "await h.invoke('plugin:sql|execute', {db, query: 'INSERT OR REPLACE INTO t VALUES (1, ?)', "
      "values: ['one']})",
      std::getenv("VELMOR_BENCH_CALL") != nullptr
          ? std::string(std::getenv("VELMOR_BENCH_CALL"))
          : std::string("h.invoke('plugin:sql|select', {db, query: 'SELECT id, name FROM t WHERE "
                        "id = ?', values: [1]})"),
      n);
  window.show();
  run_when_loaded(window.view(), state);
  gtk_main();
  return state.status;
}

int sqlite_rtt(int n) {
  const auto file =
      std::filesystem::temp_directory_path() / ("velmor-bench-" + std::to_string(getpid()) + ".db");
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(
      db, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO t VALUES (1, 'one')",
      nullptr, nullptr, nullptr);
  std::vector<double> t;
  long checksum = 0;
  for (int i = 0; i < n; ++i) {
    const auto s = std::chrono::steady_clock::now();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, name FROM t WHERE id = ?", -1, &stmt, nullptr);
    sqlite3_bind_double(stmt, 1, 1.0);
    while (sqlite3_step(stmt) == SQLITE_ROW)
      checksum += sqlite3_column_int64(stmt, 0) + sqlite3_column_bytes(stmt, 1);
    sqlite3_finalize(stmt);
    t.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - s).count());
  }
  sqlite3_close(db);
  std::filesystem::remove(file);
  std::ranges::sort(t);
  double sum = 0;
  for (double v : t) sum += v;
  std::printf("%.1f %.1f %.1f\n", t[t.size() / 2], t[t.size() * 99 / 100],
              sum / static_cast<double>(t.size()));
  return checksum > 0 ? 0 : 1;
}

// "loaded": touches `marker` when the blank page has loaded. "drawn": the page reports its first
// drawn frame on the console, the same moment and the same path (the web process's own standard
// error) as the interface's first-screen line; README.md says why not a script message.
// With `same_rendering` the window draws the way the program would on this machine, instead of
// with WebKit's defaults.
int bare_window(const std::string& when, const std::string& marker, bool same_rendering) {
  WebKitWebView* view = bare_view();
  if (same_rendering && !velmor::host::gpu_rendering()) velmor::host::draw_on_cpu(view);
  if (when == "drawn") {
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view),
                                                                TRUE);
  } else {
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
                       if (e == WEBKIT_LOAD_FINISHED)
                         std::ofstream(static_cast<const char*>(data)) << "ready\n";
                     }),
                     const_cast<char*>(marker.c_str()));
  }
  webkit_web_view_load_uri(view, "velmor://app/");
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 4 && args[0] == "start" && args[2] == "--") {
    const auto s = velmor::bench::measure_start({args.begin() + 3, args.end()}, args[1]);
    std::printf("%.1f %ld\n", s.ready_ms, s.rss_kib);
    return s.ready_ms < 0 ? 1 : 0;
  }
  if (args.size() == 2 && args[0] == "sqlite-rtt") return sqlite_rtt(std::stoi(args[1]));
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "no display\n";
    return 1;
  }
  if (args.size() == 2 && args[0] == "echo-rtt") return echo_rtt(std::stoi(args[1]));
  if (args.size() == 2 && args[0] == "bridge-rtt") return bridge_rtt(std::stoi(args[1]));
  if (args.size() == 3 && args[0] == "bare-window" && args[1] == "loaded")
    return bare_window("loaded", args[2], false);
  if ((args.size() == 2 || (args.size() == 3 && args[2] == "same-rendering")) &&
      args[0] == "bare-window" && args[1] == "drawn") {
    return bare_window("drawn", {}, args.size() == 3);
  }
  std::cerr << "usage: see the comment at the top of bench_host.cpp\n";
  return 2;
}
