// Background tasks on the application's side: the settings the task manager
// reads and the path its events take to the interface.
#include "routes.h"

#include "app.h"
#include "dispatch.h"
#include "json.h"

#include <cmath>

namespace {

// Claude options for a task's folder, taken from the settings.
ksagent::StartOptions dispatchAgentOptions(const ksws::Config& cfg, const std::string& folder) {
    ksagent::StartOptions opts;
    opts.command = cfg.claudeCommand.empty() ? "claude" : cfg.claudeCommand;
    opts.cwd = folder;
    const ksjson::Json& model = cfg.claude["model"];
    if (model.type == ksjson::Json::String && model.text != "default") opts.model = model.text;
    const ksjson::Json& mode = cfg.claude["permissionMode"];
    if (mode.type == ksjson::Json::String && !mode.text.empty()) opts.permissionMode = mode.text;
    return opts;
}

// The claude.dispatchLimit setting, truncated; 2 when it is not a number.
int dispatchLimit(const ksws::Config& cfg) {
    const ksjson::Json& v = cfg.claude["dispatchLimit"];
    if (v.type != ksjson::Json::Number || !std::isfinite(v.number)) return 2;
    double t = std::trunc(v.number);
    return t < -1e9 ? -1000000000 : t > 1e9 ? 1000000000 : int(t);
}

}  // namespace

void registerDispatchRoutes(App& app) {
    int limit = dispatchLimit(app.settings());
    {
        std::lock_guard<std::mutex> lock(app.dispatch.mutex);
        app.dispatch.sink = [&app](const ksjson::Json& event) { app.publish(event); };
        app.dispatch.optionProvider = [&app](const std::string& folder) {
            return dispatchAgentOptions(app.settings(), folder);
        };
    }
    app.dispatch.setMaxRunning(limit);
}
