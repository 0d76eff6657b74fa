// Route tables. Each subsystem's routes live in src/routes_<subsystem>.cpp as
// one table of path prefix -> handler, then the handlers; start-up calls each
// subsystem's register function once.
#pragma once

#include <cstddef>
#include <string>

struct App;
namespace ksnet {
struct Request;
struct Response;
}  // namespace ksnet
namespace ksjson {
struct Json;
}

// A handler answers through res and returns whether it took the request
// (false passes it to the next shorter matching prefix).
using RouteHandler = bool (*)(App&, const ksnet::Request&, ksnet::Response&);

struct RouteEntry {
    const char* path;  // path prefix; the longest matching prefix is tried first
    RouteHandler handler;
};

// Registers every entry of a table behind the session token.
void registerRoutes(App& app, const RouteEntry* table, size_t count);
template <size_t N>
void registerRoutes(App& app, const RouteEntry (&table)[N]) {
    registerRoutes(app, table, N);
}

// The replies return true (the request is taken), so that a handler can end
// with `return respondOk(res);` or `return respondError(res, 400, text);`.
// Success: status 200, JSON content type, body {"ok":true}, no extra headers.
bool respondOk(ksnet::Response& res);
// Success: status 200 and the members of `fields` (an object) with "ok": true.
bool respondOk(ksnet::Response& res, ksjson::Json fields);
// Failure: `status` and {"ok":false,"error":message}.
bool respondError(ksnet::Response& res, int status, const std::string& message);

void registerAppRoutes(App& app);        // routes_app.cpp: settings, state, open, artifact, browser, window, ...
void registerWorkspaceRoutes(App& app);  // routes_workspace.cpp: roots, tree, file read/write/...
void registerSearchRoutes(App& app);     // routes_search.cpp: text search, replace, import, duplicate
void registerIndexRoutes(App& app);      // routes_index.cpp: reindex, file-name search
// routes_dispatch.cpp: gives the background-task manager its settings and its
// event path, and its limit from the settings.
void registerDispatchRoutes(App& app);
void registerAgentRoutes(App& app);      // routes_agent.cpp: the interactive Claude session
void registerLspRoutes(App& app);        // routes_lsp.cpp: language servers, and their events
void registerGitRoutes(App& app);        // routes_git.cpp: status, write actions, diffs, branches, history

// The repository a git request names: the entry of that name; for a root
// without an entry, that root's own repository when it is listed ("" when
// it lies in none or in one not listed); for a name no root bears, the
// first entry's. "" when there is none.
std::string gitRepoForRequest(App& app, const std::string& name);
// The top folder of the repository that holds folder when the git status
// lists it (an entry of App::repos); "" for any other, such as one nested
// inside a root or behind a root added since start-up. Its configuration
// may name programs for git to run (core.fsmonitor, diff and filter
// commands), so git never runs in a repository the user did not open.
std::string listedRepoFor(App& app, const std::string& folder);
void registerGithubRoutes(App& app);     // routes_github.cpp: gh status, overview, open, PR comment and review
void registerTerminalRoutes(App& app);   // routes_terminal.cpp: terminal create, input, resize, kill
void registerClaudeRoutes(App& app);     // routes_claude.cpp: code edit and find, file notes, codebase map
void registerBlueprintRoutes(App& app);  // routes_blueprint.cpp: blueprint ask, agent and exec steps
void registerMemoryRoutes(App& app);     // routes_memory.cpp: Claude memory files
void registerProjectRoutes(App& app);    // routes_project.cpp: project setup for Claude, sign-in status
void registerUpdateRoutes(App& app);     // routes_update.cpp: check, download, skip, apply
void registerDesktopRoutes(App& app);    // routes_desktop.cpp: presence, desktop entry, folder picker
