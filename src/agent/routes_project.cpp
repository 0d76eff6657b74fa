// Routes that prepare a workspace root for the Claude program and tell
// whether the program is signed in.
#include "routes.h"

#include "agent.h"
#include "app.h"
#include "json.h"
#include "net.h"
#include "proc.h"
#include "project.h"

namespace {

constexpr const char* kNoSuchRoot = "no such workspace folder";
// The sign-in status command may take a while to reach its server.
constexpr uint32_t kAuthTimeoutMs = 20000;

bool status(App& app, const ksnet::Request& req, ksnet::Response& res);
bool setup(App& app, const ksnet::Request& req, ksnet::Response& res);
bool auth(App& app, const ksnet::Request& req, ksnet::Response& res);

const RouteEntry kRoutes[] = {
    {"/api/project/status", status},
    {"/api/project/setup", setup},
    {"/api/claude/auth", auth},
};

bool status(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const ksjson::Json result = projectStatus(app, req.param("root"));
    if (!result["ok"].boolean) return respondError(res, 400, kNoSuchRoot);
    res = ksnet::Response::json(result.dump());
    return true;
}

bool setup(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const ksjson::Json body = parseBody(req);
    const std::string name = body["root"].asString();
    std::string folder;
    for (const auto& root : app.settings().roots) {
        if (root.name == name) {
            folder = root.path;
            break;
        }
    }
    if (folder.empty()) return respondError(res, 400, kNoSuchRoot);

    SetupRequest request;
    request.hasMemory = body.has("memory");
    request.hasDream = body.has("dream");
    request.settings = request.hasMemory || request.hasDream;
    request.memory = body["memory"].isBool() && body["memory"].boolean;
    request.dream = body["dream"].isBool() && body["dream"].boolean;
    request.createMemory = request.memory;
    request.gitignore = body["gitignore"].isBool() && body["gitignore"].boolean;
    const SetupResult result = setupProject(name, folder, request);

    ksjson::Json reply = folderStatus(name, folder);
    ksjson::Json done = ksjson::Json::array(), failed = ksjson::Json::array();
    for (const std::string& d : result.done) done.push(d);
    for (const std::string& f : result.failed) failed.push(f);
    reply.set("done", std::move(done));
    reply.set("failed", std::move(failed));
    res = ksnet::Response::json(reply.dump());
    return true;
}

// Runs "<claude> auth status" and passes on a few members of the first JSON
// object it prints. Never fails: anything that goes wrong is "known": false.
bool auth(App& app, const ksnet::Request&, ksnet::Response& res) {
    const std::string program = resolveClaudeCommand(app.settings().claudeCommand);
    ksproc::Options options;
    options.timeoutMs = kAuthTimeoutMs;
    const ksproc::Result run = ksproc::run(ksagent::quoteArgument(program) + " auth status", options);
    ksjson::Json parsed;
    const std::size_t brace = run.out.find('{');
    if (brace != std::string::npos) parsed = ksjson::Json::parse(run.out.substr(brace));

    ksjson::Json reply = ksjson::Json::object();
    reply.set("known", parsed.isObject());
    reply.set("loggedIn", parsed["loggedIn"].isBool() && parsed["loggedIn"].boolean);
    reply.set("authMethod", parsed["authMethod"].asString());
    reply.set("email", parsed["email"].asString());
    reply.set("subscription", parsed["subscriptionType"].asString());
    return respondOk(res, std::move(reply));
}

}  // namespace

void registerProjectRoutes(App& app) { registerRoutes(app, kRoutes); }
