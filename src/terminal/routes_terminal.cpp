// Routes of the terminal panel: create, input, resize and kill. Output and
// exits reach the interface as "terminal.data" and "terminal.exit", sent from
// each terminal's own threads through the callbacks start-up installs.
#include "routes.h"

#include <climits>
#include <string>

#include "agent.h"
#include "app.h"
#include "json.h"
#include "net.h"
#include "proc.h"
#include "request.h"
#include "terminal.h"
#include "util.h"

namespace {

constexpr int kDefaultCols = 120;
constexpr int kDefaultRows = 30;
constexpr const char* kNotReading = "the terminal is not reading its input";

// A size member as an int, its fraction dropped and kept within int; the
// terminal itself bounds what it uses.
int sizeMember(const ksjson::Json& body, const char* key, int fallback) {
    return int(intMember(body, key, INT_MIN, INT_MAX, OutOfRange::Saturate, fallback));
}

// A configured command is the user's own command line and runs as written;
// a program found on the machine is one word, quoted so that a folder with
// blanks in its name still runs.
std::string claudeTerminalCommand(const std::string& configured) {
    const std::string program = resolveClaudeCommand(configured);
    if (!configured.empty() && configured != "claude") return program;
    return ksproc::quote(program);
}

bool createTerminal(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const ksjson::Json body = parseBody(req);
    const std::string kind = textMember(body, "kind", "shell");
    const ksws::Config settings = app.settings();

    ksterm::SpawnOptions options;
    options.cols = sizeMember(body, "cols", kDefaultCols);
    options.rows = sizeMember(body, "rows", kDefaultRows);
    options.cwd = settings.roots.empty() ? "" : settings.roots.front().path;
    if (body.has("cwd")) {
        std::string resolved;
        if (app.resolveInside(textMember(body, "cwd"), resolved))
            options.cwd = ksutil::dirExists(resolved) ? resolved : ksutil::dirName(resolved);
    }
    if (kind == "claude") {
        options.command = claudeTerminalCommand(settings.claudeCommand);
    } else {
        ksterm::ShellLaunch launch = ksterm::shellLaunch(settings.shellCommand);
        options.command = launch.command;
        options.env = launch.env;
    }

    std::string error, startedIn;
    const std::string id = app.terminals.create(options, error, &startedIn);
    if (id.empty()) return respondError(res, 500, error);
    ksjson::Json reply = ksjson::Json::object();
    reply.set("id", id);
    reply.set("kind", kind);
    reply.set("command", options.command);
    reply.set("cwd", startedIn);
    return respondOk(res, reply);
}

bool inputTerminal(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const ksjson::Json body = parseBody(req);
    ksproc::InputResult written = ksproc::InputResult::Queued;
    if (!app.terminals.write(textMember(body, "id"), textMember(body, "data"), &written)) {
        res = ksnet::Response::json("{\"ok\":false}");
        return true;
    }
    // Input to a terminal that has ended is dropped as it always was; input
    // that cannot wait is refused with the reason.
    if (written == ksproc::InputResult::Full) return respondError(res, 500, kNotReading);
    if (written == ksproc::InputResult::TooLarge)
        return respondError(res, 413, "the input is too large for the terminal (over " +
                                          std::to_string(ksproc::kInputQueueCap >> 20) + " MiB)");
    return respondOk(res);
}

bool resizeTerminal(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const ksjson::Json body = parseBody(req);
    app.terminals.resize(textMember(body, "id"), sizeMember(body, "cols", kDefaultCols),
                         sizeMember(body, "rows", kDefaultRows));
    return respondOk(res);
}

bool killTerminal(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const ksjson::Json body = parseBody(req);
    app.terminals.kill(textMember(body, "id"));
    return respondOk(res);
}

}  // namespace

void registerTerminalRoutes(App& app) {
    static const RouteEntry kRoutes[] = {
        {"/api/terminal/create", createTerminal},
        {"/api/terminal/input", inputTerminal},
        {"/api/terminal/resize", resizeTerminal},
        {"/api/terminal/kill", killTerminal},
    };
    registerRoutes(app, kRoutes);
}
