#include "dispatch.h"

#include "app.h"

#include <cmath>
#include <vector>

namespace ksdispatch {

Manager::~Manager() {
    shutdown();
    std::lock_guard<std::mutex> lock(mutex);
    sink = nullptr;
    optionProvider = nullptr;
    tasks.clear();
}

void Manager::setMaxRunning(int n) {
    if (n < 1) n = 1;
    if (n > 8) n = 8;
    std::lock_guard<std::mutex> lock(mutex);
    maxRunning = n;
}

int Manager::limit() {
    std::lock_guard<std::mutex> lock(mutex);
    return maxRunning;
}

void Manager::shutdown() {
    std::vector<std::unique_ptr<ksagent::Session>> taken;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) return;
        closed = true;
        for (auto& entry : tasks)
            if (entry.second.session) taken.push_back(std::move(entry.second.session));
    }
    for (auto& session : taken) session->stop();
}

}  // namespace ksdispatch

namespace {

void broadcastDispatchEvent(App& app, const ksjson::Json& event) {
    app.server.broadcast(event.dump());
}

// Claude options for a task's folder, taken from the settings.
ksagent::StartOptions dispatchAgentOptions(App& app, const std::string& folder) {
    ksagent::StartOptions opts;
    std::lock_guard<std::mutex> lock(app.settingsMutex);
    const ksws::Config& cfg = app.workspace.config;
    opts.command = cfg.claudeCommand.empty() ? "claude" : cfg.claudeCommand;
    opts.cwd = folder;
    const ksjson::Json& model = cfg.claude["model"];
    if (model.type == ksjson::Json::String && model.text != "default") opts.model = model.text;
    const ksjson::Json& mode = cfg.claude["permissionMode"];
    if (mode.type == ksjson::Json::String && !mode.text.empty()) opts.permissionMode = mode.text;
    return opts;
}

}  // namespace

void registerDispatchRoutes(App& app) {
    int limit = 2;
    {
        std::lock_guard<std::mutex> lock(app.settingsMutex);
        const ksjson::Json& v = app.workspace.config.claude["dispatchLimit"];
        if (v.type == ksjson::Json::Number && std::isfinite(v.number)) {
            double t = std::trunc(v.number);
            limit = t < -1e9 ? -1000000000 : t > 1e9 ? 1000000000 : int(t);
        }
    }
    {
        std::lock_guard<std::mutex> lock(app.dispatch.mutex);
        app.dispatch.sink = [&app](const ksjson::Json& e) { broadcastDispatchEvent(app, e); };
        app.dispatch.optionProvider = [&app](const std::string& folder) {
            return dispatchAgentOptions(app, folder);
        };
    }
    app.dispatch.setMaxRunning(limit);

    app.server.route("/api/artifact/open",
                     [&app](const ksnet::Request& req, ksnet::Response& res) {
                         return routeArtifactOpen(app, req, res);
                     },
                     true);
    app.server.route("/api/browser",
                     [&app](const ksnet::Request& req, ksnet::Response& res) {
                         return routeBrowser(app, req, res);
                     },
                     true);
    app.server.route("/api/window",
                     [&app](const ksnet::Request& req, ksnet::Response& res) {
                         return routeWindow(app, req, res);
                     },
                     true);
}
