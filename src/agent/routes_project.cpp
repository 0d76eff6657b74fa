// Routes that prepare a workspace root for the Claude program and tell
// whether the program is signed in.
#include "routes.h"

#include "app.h"
#include "claude_run.h"
#include "door.h"
#include "json.h"
#include "net.h"
#include "project.h"
#include "request.h"

namespace {

// Sent when the named root is unknown: by the status route when the status result's "ok" is false,
// and by the setup route when no folder is found for the name.
constexpr const char* kNoSuchRoot = "no such workspace folder";

bool status(App& app, const ksnet::Request& req, ksnet::Response& res);
bool setup(App& app, const ksnet::Request& req, ksnet::Response& res);
bool auth(App& app, const ksnet::Request& req, ksnet::Response& res);

const RouteEntry kRoutes[] = {
    {"/api/project/status", status},
    {"/api/project/setup", setup},
    {"/api/claude/auth", auth},
};

bool status(App& app, const ksnet::Request& req, ksnet::Response& res) {
    // The status result is passed on whole, its own "ok" member included; only a false "ok" is
    // turned into a 400.
    const ksjson::Json result = projectStatus(app.settings(), req.param("root"));
    if (!result["ok"].boolean) return respondError(res, 400, kNoSuchRoot);
    res = ksnet::Response::json(result.dump());
    return true;
}

bool setup(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const ksjson::Json body = parseBody(req);
    const std::string name = textMember(body, "root");
    const std::string folder = app.rootPath(name);
    // An empty path means the name found no root, so nothing is touched and the setup is refused.
    if (folder.empty()) return respondError(res, 400, kNoSuchRoot);

    SetupRequest request;
    // Whether the body names "memory" or "dream" at all, not their values, decides if the settings
    // are written: {"memory": false} gives hasMemory and settings true but memory and createMemory
    // false.
    request.hasMemory = body.has("memory");
    request.hasDream = body.has("dream");
    request.settings = request.hasMemory || request.hasDream;
    request.memory = flagMember(body, "memory");
    request.dream = flagMember(body, "dream");
    request.createMemory = request.memory;
    request.gitignore = flagMember(body, "gitignore");
    SetupResult result;
    {
        // Never between a task merge's check of the user's files and its write.
        std::vector<std::string> touched{folder + "/.claude/settings.local.json", folder + "/.gitignore"};
        const std::string memory = projectMemoryDir(folder);
        if (!memory.empty()) touched.push_back(memory + "/MEMORY.md");
        // The pass lives only for this block, so setupProject runs while the touched files are
        // held and they are released before the folder's status is read.
        const kscheckout::DoorPass pass(touched);
        if (!pass.allowed()) return respondError(res, 409, pass.refusal());
        result = setupProject(name, folder, request);
    }

    // The status is read after the setup, so the reply shows the folder as it now is, with the
    // steps done and failed added to it.
    ksjson::Json reply = folderStatus(name, folder);
    ksjson::Json done = ksjson::Json::array(), failed = ksjson::Json::array();
    for (const std::string& d : result.done) done.push(d);
    for (const std::string& f : result.failed) failed.push(f);
    reply.set("done", std::move(done));
    reply.set("failed", std::move(failed));
    res = ksnet::Response::json(reply.dump());
    return true;
}

// Passes on a few members of the program's sign-in status. Never fails:
// anything that goes wrong is "known": false.
bool auth(App& app, const ksnet::Request&, ksnet::Response& res) {
    const ksjson::Json parsed = claudeSignInStatus(app.settings().claudeCommand);

    ksjson::Json reply = ksjson::Json::object();
    // "known" is true only when the program's answer parsed to an object; the other members then
    // fall back to whatever flagMember and textMember give for absent members.
    reply.set("known", parsed.isObject());
    reply.set("loggedIn", flagMember(parsed, "loggedIn"));
    reply.set("authMethod", textMember(parsed, "authMethod"));
    reply.set("email", textMember(parsed, "email"));
    reply.set("subscription", textMember(parsed, "subscriptionType"));
    return respondOk(res, std::move(reply));
}

}  // namespace

void registerProjectRoutes(App& app) { registerRoutes(app, kRoutes); }
