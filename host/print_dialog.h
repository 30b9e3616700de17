#pragma once
// Printing the page: window.print() does nothing in the web view, so the page asks the host, which
// shows the system's print dialog (a printer, or "Print to File" for a PDF) over the window.
#include <string_view>

#include <webkit2/webkit2.h>

#include "host/command_router.h"

namespace velmor::host {

inline constexpr std::string_view print_page_cmd = "billiard_print_page";

// Registers billiard_print_page: the print dialog over `view`'s window, shown once the call has
// been answered ({status: "shown"}), so the page is not held while the operator chooses. Under
// automation, VELMOR_AUTOMATION_PRINT_TO names a PDF file the page is printed to without a dialog.
void add_print_command(command_router& router, WebKitWebView* view, bool automation);

}  // namespace velmor::host
