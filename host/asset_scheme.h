#pragma once
// Serves the embedded interface build from the application's own scheme, velmor://app/.
#include <webkit2/webkit2.h>

namespace velmor::host {

// Registers the scheme on the context, as secure (the page is a secure context) and CORS-enabled.
void register_asset_scheme(WebKitWebContext* context);

}  // namespace velmor::host
