// Route tables. Each subsystem's routes live in src/<subsystem>/routes_<name>.cpp as
// one table of path prefix -> handler, then the handlers; start-up
// (prepareApp) calls each subsystem's register function once. A register
// function registers its table and nothing else: the modules' callbacks are
// connected by start-up. Handlers read their requests through request.h.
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
void registerDispatchRoutes(App& app);  // routes_dispatch.cpp: background tasks, their review, merge, limit
void registerAgentRoutes(App& app);      // routes_agent.cpp: the interactive Claude session
void registerLspRoutes(App& app);        // routes_lsp.cpp: language servers
void registerGitRoutes(App& app);        // routes_git.cpp: status, write actions, diffs, branches, history
void registerGithubRoutes(App& app);     // routes_github.cpp: gh status, overview, open, PR comment and review
void registerTerminalRoutes(App& app);   // routes_terminal.cpp: terminal create, input, resize, kill
void registerClaudeRoutes(App& app);     // routes_claude.cpp: code edit and find, file notes, codebase map
void registerBlueprintRoutes(App& app);  // routes_blueprint.cpp: blueprint ask, agent and exec steps
void registerMemoryRoutes(App& app);     // routes_memory.cpp: Claude memory files
void registerProjectRoutes(App& app);    // routes_project.cpp: project setup for Claude, sign-in status
void registerUpdateRoutes(App& app);     // routes_update.cpp: check, download, skip, apply
void registerDesktopRoutes(App& app);    // routes_desktop.cpp: presence, desktop entry, folder picker
