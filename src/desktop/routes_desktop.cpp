// Desktop integration routes: Discord presence, the desktop entry and the
// native folder chooser.
#include "routes.h"

#include "app.h"
#include "request.h"
#include "shellreg.h"

namespace {

// With presence off in the settings, an activity with empty details and state (tooltip "Kestrova")
// is still set, so a shown presence is replaced, and the reply carries no "connected". With it on,
// the body's file, project and idle flag build the two lines.
bool routePresence(App& app, const ksnet::Request& req, ksnet::Response& res) {
    ksws::Config settings = app.settings();
    ksdiscord::Activity activity{"", "", "Kestrova"};
    if (!settings.discordPresence) {
        app.presence.set(activity);
        return respondOk(res);
    }
    ksjson::Json body = parseBody(req);
    const std::string file = textMember(body, "file");
    const std::string project = textMember(body, "project");
    const bool idle = flagMember(body, "idle");
    // Idle wins over a file, and an empty file counts as idle. Only the part after the last slash
    // is shown: "src/app/main.cpp" gives "Editing main.cpp", while "main.cpp" has no slash, so
    // rfind gives npos and substr(0) keeps the whole name.
    if (idle || file.empty())
        activity.details = "Idle";
    else if (!settings.discordShowFileNames)
        activity.details = "Editing";
    else
        activity.details = "Editing " + file.substr(file.rfind('/') == std::string::npos ? 0 : file.rfind('/') + 1);
    activity.state = project;
    app.presence.set(activity);
    ksjson::Json reply = ksjson::Json::object();
    // set returns before the worker sends, so this reports the link as it stood, not whether this
    // activity reached the client.
    reply.set("connected", ksjson::Json(app.presence.ready.load()));
    return respondOk(res, std::move(reply));
}

bool routeShellStatus(App&, const ksnet::Request&, ksnet::Response& res) {
    ksshell::Status st = ksshell::status();
    ksjson::Json reply = ksjson::Json::object();
    reply.set("registered", ksjson::Json(st.registered));
    reply.set("stale", ksjson::Json(st.stale));
    reply.set("registeredExecutable", ksjson::Json(st.registeredExecutable));
    reply.set("currentExecutable", ksjson::Json(st.currentExecutable));
    return respondOk(res, std::move(reply));
}

bool routeShellRegister(App&, const ksnet::Request&, ksnet::Response& res) {
    std::string error;
    // The reason registerShell filled in becomes the 500 reply's message.
    if (!ksshell::registerShell(error)) return respondError(res, 500, error);
    return respondOk(res);
}

// A failed removal is a failure the user must see, as for register.
bool routeShellUnregister(App&, const ksnet::Request&, ksnet::Response& res) {
    std::string error;
    if (!ksshell::unregisterShell(error)) return respondError(res, 500, error);
    return respondOk(res);
}

bool routePickFolder(App&, const ksnet::Request&, ksnet::Response& res) {
    // Without a window no main loop would ever show the dialog.
    if (!g_host.load()) return respondError(res, 503, "the window is not ready");
    ksjson::Json reply = ksjson::Json::object();
    reply.set("path", ksjson::Json(ksshell::pickFolder()));
    return respondOk(res, std::move(reply));
}

// Each path maps to its handler; registerRoutes takes the whole table at once.
const RouteEntry kDesktopRoutes[] = {
    {"/api/presence", routePresence},
    {"/api/shell/status", routeShellStatus},
    {"/api/shell/register", routeShellRegister},
    {"/api/shell/unregister", routeShellUnregister},
    {"/api/shell/pick-folder", routePickFolder},
};

}  // namespace

void registerDesktopRoutes(App& app) { registerRoutes(app, kDesktopRoutes); }
