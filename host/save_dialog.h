#pragma once
// The desktop's file choosers (save and open), and the save command that uses one.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <gtk/gtk.h>

#include "host/command_router.h"
#include "host/save_text_file.h"

namespace velmor::host {

// Shows a modal "save as" chooser over `parent` with the suggested file name, in the user's
// documents folder, asking before it replaces a file. Call on the GTK main thread; it returns when
// the operator has chosen (the path) or cancelled (nullopt).
std::optional<std::filesystem::path> ask_save_path(GtkWindow* parent, std::string_view title,
                                                   std::string_view suggested_name);

// Shows a modal "open" chooser over `parent` in the user's documents folder. Call on the GTK main
// thread; it answers the chosen file, or nullopt when the operator cancelled.
std::optional<std::filesystem::path> ask_open_path(GtkWindow* parent, std::string_view title);

// A chooser run on the GTK main thread: (parent, title, suggested file name) -> the chosen path.
using chooser_fn = std::function<std::optional<std::filesystem::path>(
    GtkWindow* parent, std::string_view title, std::string_view suggested_name)>;

// `chooser` over `parent`, asked for from a worker thread: the call waits while the chooser runs
// on the main thread, and fails once the window has closed (it is held weakly).
ask_path_fn ask_path_from_worker(GtkWindow* parent, chooser_fn chooser);

// ask_save_path over `parent`, asked for from a worker thread (as ask_path_from_worker).
ask_path_fn ask_save_path_from_worker(GtkWindow* parent);

// Registers billiard_save_text_file with a chooser shown over `parent`. The command waits on a
// worker thread while the chooser runs on the main thread; a closed window answers a failure.
void add_save_dialog_command(command_router& router, GtkWindow* parent);

}  // namespace velmor::host
