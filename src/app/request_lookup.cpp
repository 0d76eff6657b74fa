// The roots and repositories a request names, looked up in the App. Apart
// from request.cpp so that modules reading JSON members through request.h
// do not depend on the App.
#include "request.h"

#include <vector>

#include "app.h"
#include "git.h"

// ---- what a request names ----------------------------------------------------------

std::string rootPathFor(App& app, const std::string& name) {
    const std::vector<ksindex::Root> roots = app.settings().roots;
    for (const auto& r : roots)
        if (r.name == name) return r.path;
    return roots.empty() ? std::string() : roots.front().path;
}

std::string gitRepoForRequest(App& app, const std::string& name) {
    const std::vector<RepoEntry> repos = app.repoList();
    for (const RepoEntry& e : repos)
        if (e.name == name) return e.repoRoot;
    for (const ksindex::Root& r : app.settings().roots) {
        // A root of its own: its own repository, never another root's (that
        // may be an unrelated checkout); "" when it lies in none.
        if (r.name == name) return listedRepoFor(app, r.path);
    }
    // A name that no root bears: the first repository.
    return repos.empty() ? std::string() : repos.front().repoRoot;
}

std::string listedRepoFor(App& app, const std::string& folder) {
    const std::string top = ksgit::discoverRoot(folder);
    if (top.empty()) return top;
    for (const RepoEntry& e : app.repoList())
        if (e.repoRoot == top) return top;
    return std::string();
}
