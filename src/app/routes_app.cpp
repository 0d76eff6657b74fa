// Routes of the application shell: settings, the interface's own state, the
// start-up snapshot, shutdown, open requests, opening artifacts, and the
// browser panel and window commands (their handlers in routes_window.cpp).
#include "routes.h"

#include "app.h"
#include "desktop.h"
#include "request.h"
#include "routes_window.h"
#include "util.h"
#include "window.h"

#include <algorithm>
#include <mutex>

namespace {

bool routeConfig(App& app, const ksnet::Request& req, ksnet::Response& res) {
    ksjson::Json body = parseBody(req);
    std::string saveError;
    const ksws::Config updated = app.changeSettings([&body](ksws::Config& c) {
        // A member that is there but not a boolean counts as true.
        if (body.has("discordPresence")) c.discordPresence = flagMember(body, "discordPresence", true);
        if (body.has("discordShowFileNames"))
            c.discordShowFileNames = flagMember(body, "discordShowFileNames", true);
        if (body.has("automaticUpdates")) c.automaticUpdates = flagMember(body, "automaticUpdates", true);
        if (body.has("updateChannel"))
            c.updateChannel = textMember(body, "updateChannel") == "beta" ? "beta" : "stable";
        if (body["claude"].type == ksjson::Json::Object) c.claude = body["claude"];
        if (body.has("claudeCommand")) {
            std::string cmd = ksutil::trim(textMember(body, "claudeCommand"));
            c.claudeCommand = cmd.empty() ? "claude" : cmd;
        }
    }, &saveError);
    // An unsaved change still holds for this run, so it is applied as well.
    applyUpdateChannel(app, updated);
    if (!updated.discordPresence)
        app.presence.stop();
    else if (!updated.discordAppId.empty())
        app.presence.start(updated.discordAppId);
    if (!saveError.empty()) return respondError(res, 500, saveError);
    ksjson::Json reply = ksjson::Json::object();
    reply.set("config", updated.toJson());
    return respondOk(res, std::move(reply));
}

bool routeUiState(App& app, const ksnet::Request& req, ksnet::Response& res) {
    // Where it is now, a link there followed only as far as the checks
    // allow; one that cannot be followed (a loop) is judged where it stands.
    const ksutil::OwnFile file = app.settingsFile("ui-state.json", req.method == "POST");
    const std::string path = file ? file.path : file.at;
    if (req.method == "POST") {
        if (req.body.size() > kMaxUiStateBytes) return respondError(res, 413, "ui state too large");
        if (file.refused || path.empty())
            return respondError(res, file.refused ? 409 : 500, "could not write ui-state.json: " + file.error);
        bool ok;
        int e = 0;
        {
            std::lock_guard<std::mutex> lock(app.uiStateMutex);
            ok = ksws::writeFileAtomic(path, req.body, false, &e, nullptr, ksws::kOwnFileMode);
        }
        if (!ok) return respondError(res, 500, ksws::writeFailureText("could not write ui-state.json", e, path));
        return respondOk(res);
    }
    std::string text, why;
    // A named pipe or a device there is never opened: the read could wait
    // for ever. A file larger than any state stored here is not read.
    if (file.refused || path.empty() || ksws::notAFile(path, why) ||
        ksutil::readBoundedFile(path, kMaxUiStateBytes, text) != ksutil::BoundedRead::Read || text.empty())
        text = "{}";
    res = ksnet::Response::json(text);
    return true;
}

bool routeState(App& app, const ksnet::Request&, ksnet::Response& res) {
    ksjson::Json reply = ksjson::Json::object();
    reply.set("config", app.settings().toJson());
    reply.set("index", app.index.statsJson());
    reply.set("version", kVersion);
    reply.set("presenceConnected", app.presence.ready.load());
    std::vector<ksjson::Json> pending;
    {
        std::lock_guard<std::mutex> lock(app.pendingOpenMutex);
        pending.swap(app.pendingOpens);
    }
    ksjson::Json list = ksjson::Json::array();
    for (auto& t : pending) list.push(std::move(t));
    reply.set("pendingOpen", list);
    return respondOk(res, std::move(reply));
}

bool routeShutdown(App&, const ksnet::Request&, ksnet::Response& res) {
    if (kswin::Host* host = g_host.load()) host->quit();
    return respondOk(res);
}

bool routeOpen(App& app, const ksnet::Request& req, ksnet::Response& res) {
    ksjson::Json body = parseBody(req);
    std::vector<std::string> paths;
    for (const auto& item : body["paths"].asArray())
        if (item.type == ksjson::Json::String && !item.text.empty()) paths.push_back(item.text);
    std::string saveError;
    app.requestOpen(paths, false, &saveError);
    if (!saveError.empty()) return respondError(res, 500, saveError);
    return respondOk(res);
}

// Whether `url` is an http address of this machine as a browser reads it:
// the authority runs from "http://" to the first '/', '?' or '#' (or '\',
// which a browser reads as '/' in an http address), and its host is what
// follows any user information. Only "localhost" and "127.0.0.1" with a
// decimal port (or none after the colon) are taken. User information and a
// backslash before the path are refused outright: openers that read an
// address by other rules than a browser's split it elsewhere and would
// reach another host.
bool isLocalHttpAddress(const std::string& url) {
    static const std::string kScheme = "http://";
    if (!ksutil::startsWith(url, kScheme)) return false;
    const size_t end = std::min(url.find_first_of("/?#\\", kScheme.size()), url.size());
    if (end < url.size() && url[end] == '\\') return false;
    const std::string authority = url.substr(kScheme.size(), end - kScheme.size());
    std::string port;
    if (ksutil::startsWith(authority, "localhost:") || ksutil::startsWith(authority, "127.0.0.1:"))
        port = authority.substr(authority.find(':') + 1);
    else
        return false;
    unsigned long value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return false;
    }
    return true;
}

// Opens a local web address, or a page-like file of the workspace, with the
// desktop's handler.
bool routeArtifactOpen(App& app, const ksnet::Request& req, ksnet::Response& res) {
    ksjson::Json body = parseBody(req);
    const std::string url = textMember(body, "url");
    const std::string path = textMember(body, "path");
    std::string target;
    if (!url.empty()) {
        if (!isLocalHttpAddress(url))
            return respondError(res, 400, "only local http addresses can be opened");
        target = url;
    } else {
        bool kind = ksutil::endsWithIgnoreCase(path, ".html") || ksutil::endsWithIgnoreCase(path, ".htm") ||
                    ksutil::endsWithIgnoreCase(path, ".svg") || ksutil::endsWithIgnoreCase(path, ".md");
        bool inside = kind && !path.empty() && app.resolveInside(path, target);
        if (!kind || !inside || !ksutil::fileExists(target))
            return respondError(res, 400, "save the artifact to the workspace first");
    }
    openWithDesktop(target);
    return respondOk(res);
}

const RouteEntry kAppRoutes[] = {
    {"/api/config", routeConfig},
    {"/api/ui-state", routeUiState},
    {"/api/state", routeState},
    {"/api/shutdown", routeShutdown},
    {"/api/open", routeOpen},
    {"/api/artifact/open", routeArtifactOpen},
    {"/api/browser", routeBrowser},
    {"/api/window", routeWindow},
};

}  // namespace

void registerAppRoutes(App& app) { registerRoutes(app, kAppRoutes); }
