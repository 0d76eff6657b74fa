// Helpers shared by the window sources (window.cpp, window_browser.cpp,
// window_dnd.cpp, instance.cpp); not for other modules.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "json.h"
#include "window.h"

namespace kswin {

// The URI of a navigation or new-window decision; empty when it has none.
std::string requestUri(WebKitPolicyDecision* decision);

// The overlay's "get-child-position" handler (window_browser.cpp).
gboolean onOverlayPosition(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* allocation,
                           gpointer host);
// Connects the page view's drag signals (window_dnd.cpp).
void connectDragSignals(Host& host);
// Disconnects every signal handler that holds the host from its widgets.
void detachHostSignals(Host& host);

}  // namespace kswin
