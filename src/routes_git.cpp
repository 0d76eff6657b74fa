// Routes of the git layer: the status of every repository behind the roots,
// and the actions that change a repository or its remotes.
#include "routes.h"

#include "app.h"
#include "git.h"
#include "json.h"
#include "net.h"

#include <future>
#include <system_error>

namespace {

using ksjson::Json;
using ksnet::Request;
using ksnet::Response;

// Entries of App::repos, copied under the lock.
std::vector<RepoEntry> copyRepos(App& app) {
    // Copies under settingsMutex, so the caller can loop and start git work without holding the
    // lock while other threads change the repos.
    std::lock_guard<std::mutex> lock(app.settingsMutex);
    return app.repos;
}

// ---- /api/git/status ----------------------------------------------------

ksgit::Status statusOf(const std::string& root, bool stats) {
    ksgit::Status st = ksgit::status(root);
    if (stats) ksgit::addLineCounts(root, st);
    return st;
}

bool gitStatus(App& app, const Request& req, Response& res) {
    const std::string filter = req.param("repo");
    // Only the exact value 1 turns stats on; "true" or an empty value leave them off.
    const bool stats = req.param("stats") == "1";
    std::vector<RepoEntry> selected;
    // An empty repo filter keeps every entry, otherwise only the entry whose name matches exactly,
    // so an unknown name yields an empty repos array that is still answered ok.
    for (const RepoEntry& e : copyRepos(app))
        if (filter.empty() || e.name == filter) selected.push_back(e);

    // One worker per repository, all started before the first is awaited.
    std::vector<std::future<ksgit::Status>> workers;
    // Each worker slot lines up with selected by index, even when no thread could be had, because
    // an empty future is pushed in its place.
    for (const RepoEntry& e : selected) {
        try {
            workers.push_back(std::async(std::launch::async, statusOf, e.repoRoot, stats));
        } catch (const std::system_error&) {
            // No thread to be had: this one is read when its turn comes.
            workers.emplace_back();
        }
    }
    Json repos = Json::array();
    for (size_t i = 0; i < selected.size(); ++i) {
        // Results are taken in selection order, so the answer keeps the order of App::repos; an
        // invalid future means the status is computed here, on the handler's own thread.
        ksgit::Status st = workers[i].valid() ? workers[i].get() : statusOf(selected[i].repoRoot, stats);
        Json item = ksgit::statusJson(st);
        item.set("name", selected[i].name);
        repos.push(std::move(item));
    }
    Json out = Json::object();
    out.set("gitAvailable", ksgit::available());
    out.set("repos", std::move(repos));
    respondOk(res, std::move(out));
    return true;
}

// ---- the actions ---------------------------------------------------------

enum class Action { Stage, Unstage, Discard, Commit, Push, Pull, Fetch, Checkout, Merge };

// Names an action for the fallback error text, e.g. Push gives "push failed"; a value outside the
// enum gives an empty name.
const char* actionName(Action a) {
    switch (a) {
        case Action::Stage: return "stage";
        case Action::Unstage: return "unstage";
        case Action::Discard: return "discard";
        case Action::Commit: return "commit";
        case Action::Push: return "push";
        case Action::Pull: return "pull";
        case Action::Fetch: return "fetch";
        case Action::Checkout: return "checkout";
        case Action::Merge: return "merge";
    }
    return "";
}

std::string bodyText(const Json& body, const char* key) { return body[key].asString(); }

// Only a JSON boolean true counts: the string "true" or the number 1 read as false.
bool bodyFlag(const Json& body, const char* key) {
    const Json& v = body[key];
    return v.isBool() && v.boolean;
}

// One entry per element: a string gives its text, anything else "".
std::vector<std::string> bodyPaths(const Json& body) {
    std::vector<std::string> paths;
    for (const Json& item : body["paths"].asArray()) paths.push_back(item.asString());
    return paths;
}

// One instance per action: A is fixed at compile time, so each route gets a plain function of the
// RouteHandler shape and the switch keeps a single branch.
template <Action A>
bool gitActionHandler(App& app, const Request& req, Response& res) {
    const Json body = parseBody(req);
    const std::string repo = bodyText(body, "repo");
    const std::string root = gitRepoForRequest(app, repo);
    // Without a repository git would run in our own working folder, where a
    // discard could touch some unrelated checkout.
    if (root.empty()) {
        respondError(res, 400, "no repository");
        return true;
    }

    std::string output, error;
    bool ok = false;
    switch (A) {
        case Action::Stage: ok = ksgit::stage(root, bodyPaths(body), error); break;
        case Action::Unstage: ok = ksgit::unstage(root, bodyPaths(body), error); break;
        case Action::Discard: ok = ksgit::discard(root, bodyPaths(body), error); break;
        case Action::Commit:
            ok = ksgit::commit(root, bodyText(body, "message"), bodyFlag(body, "amend"), bodyFlag(body, "stageAll"),
                               output, error);
            break;
        case Action::Push: ok = ksgit::push(root, bodyFlag(body, "setUpstream"), output, error); break;
        case Action::Pull: ok = ksgit::pull(root, output, error); break;
        case Action::Fetch: ok = ksgit::fetch(root, output, error); break;
        case Action::Checkout:
            ok = ksgit::checkout(root, bodyText(body, "branch"), bodyFlag(body, "create"), output, error);
            break;
        case Action::Merge: ok = ksgit::merge(root, bodyText(body, "branch"), output, error); break;
    }
    if (!ok) {
        // The git error text when there is one, else the action's name followed by "failed".
        respondError(res, 400, error.empty() ? std::string(actionName(A)) + " failed" : error);
        return true;
    }

    // Answers with a fresh status of the repository just changed, so the client need not ask for
    // it again.
    Json status = ksgit::statusJson(ksgit::status(root));
    std::string name = repo;
    // With no repo named, the reported name is that of the first repository, the fallback
    // gitRepoForRequest uses; with no repositories it stays empty.
    if (name.empty()) {
        std::lock_guard<std::mutex> lock(app.settingsMutex);
        if (!app.repos.empty()) name = app.repos.front().name;
    }
    status.set("name", name);
    Json out = Json::object();
    out.set("output", output);
    out.set("status", std::move(status));
    respondOk(res, std::move(out));
    return true;
}

}  // namespace

// Resolves a name in three steps under settingsMutex: a repository entry of that name gives its
// root, a workspace root of that name is looked up in git, and any other name gives the first
// repository, or an empty string when there is none.
std::string gitRepoForRequest(App& app, const std::string& name) {
    std::string rootFolder;
    {
        std::lock_guard<std::mutex> lock(app.settingsMutex);
        for (const RepoEntry& e : app.repos)
            if (e.name == name) return e.repoRoot;
        bool isRoot = false;
        for (const ksindex::Root& r : app.workspace.config.roots)
            if (r.name == name) {
                isRoot = true;
                rootFolder = r.path;
                break;
            }
        // A name that no root bears: the first repository.
        if (!isRoot) return app.repos.empty() ? std::string() : app.repos.front().repoRoot;
    }
    // A root of its own: its own repository, never another root's (that
    // may be an unrelated checkout); "" when it lies in none.
    return ksgit::discoverRoot(rootFolder);
}

// Status plus nine actions, each bound to its own instance of gitActionHandler.
void registerGitRoutes(App& app) {
    static const RouteEntry kRoutes[] = {
        {"/api/git/status", gitStatus},
        {"/api/git/stage", gitActionHandler<Action::Stage>},
        {"/api/git/unstage", gitActionHandler<Action::Unstage>},
        {"/api/git/discard", gitActionHandler<Action::Discard>},
        {"/api/git/commit", gitActionHandler<Action::Commit>},
        {"/api/git/push", gitActionHandler<Action::Push>},
        {"/api/git/pull", gitActionHandler<Action::Pull>},
        {"/api/git/fetch", gitActionHandler<Action::Fetch>},
        {"/api/git/checkout", gitActionHandler<Action::Checkout>},
        {"/api/git/merge", gitActionHandler<Action::Merge>},
    };
    registerRoutes(app, kRoutes);
}
