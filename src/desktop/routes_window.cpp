// Routes of the desktop window: window state and commands, and the browser
// panel. Commands reach the GTK thread through the host; the replies never
// wait for it.
#include "routes_window.h"

#include "app.h"
#include "desktop.h"
#include "request.h"
#include "routes.h"
#include "window.h"

namespace {

constexpr const char* kNotReady = "the window is not ready";

}  // namespace

// The "state" command sends the window's state as the JSON body itself. Any other command, empty
// or unknown ones included, goes to windowCommand and is answered ok without waiting for it to
// run.
bool handleWindowRoute(kswin::Host* host, const ksnet::Request& req, ksnet::Response& res) {
    if (!host) return respondError(res, 503, kNotReady);
    ksjson::Json body = parseBody(req);
    std::string cmd = textMember(body, "cmd");
    if (cmd == "state") {
        res = ksnet::Response::json(kswin::windowState(host).dump());
        return true;
    }
    host->windowCommand(cmd);
    return respondOk(res);
}

bool handleBrowserRoute(kswin::Host* host, const ksnet::Request& req, ksnet::Response& res,
                        const std::function<void(const std::string&)>& openExternal) {
    ksjson::Json body = parseBody(req);
    std::string cmd = textMember(body, "cmd");
    // "external" is handled before the host check, so it works with no window. An address isWeb
    // refuses gets 400, and with no openExternal the reply is still ok.
    if (cmd == "external") {
        std::string url = textMember(body, "url");
        if (!kswin::isWeb(url)) return respondError(res, 400, "only web addresses can be opened");
        if (openExternal) openExternal(url);
        return respondOk(res);
    }
    if (!host) return respondError(res, 503, kNotReady);
    // The whole body, re-serialised, is handed on; the host interprets its commands.
    host->browserCommand(body.dump());
    return respondOk(res);
}

bool routeWindow(App&, const ksnet::Request& req, ksnet::Response& res) {
    return handleWindowRoute(g_host.load(), req, res);
}

bool routeBrowser(App&, const ksnet::Request& req, ksnet::Response& res) {
    // The live route hands external addresses to openWithDesktop.
    return handleBrowserRoute(g_host.load(), req, res, [](const std::string& url) { openWithDesktop(url); });
}
