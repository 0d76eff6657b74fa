// Routes of the desktop window: /api/window (its state and the window
// commands) and /api/browser (the browser panel, and web addresses handed to
// the desktop). Entries of routes_app.cpp's table.
#pragma once

#include <functional>
#include <string>

#include "routes.h"

namespace kswin {
struct Host;
}

// The table's handlers: they act on the live window, g_host.
bool routeWindow(App& app, const ksnet::Request& req, ksnet::Response& res);
bool routeBrowser(App& app, const ksnet::Request& req, ksnet::Response& res);

// Their bodies, on the host given (tests drive them on a host of their own).
// A null host answers 503 "the window is not ready", except for the browser
// route's "external" command, which needs no window: `openExternal` hands
// its web address to the desktop.
bool handleWindowRoute(kswin::Host* host, const ksnet::Request& req, ksnet::Response& res);
bool handleBrowserRoute(kswin::Host* host, const ksnet::Request& req, ksnet::Response& res,
                        const std::function<void(const std::string&)>& openExternal);
