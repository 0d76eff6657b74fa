// A running application whose roots are real git repositories.
#pragma once

#include "app_fixture.h"
#include "git_repo.h"
#include "http_client.h"
#include "json.h"

#include <string>
#include <utility>
#include <vector>

namespace kstest {

// Replaces the application's roots with (name, folder) pairs, in order, and
// rebuilds its list of repositories.
void setRoots(AppFixture& fx, const std::vector<std::pair<std::string, std::string>>& roots);

// One repository as the root "proj" of a running application.
struct GitApp {
    GitRepo repo;  // first: it isolates git's configuration
    AppFixture fx;
    explicit GitApp(bool withCommit = true);

    // GET target, the reply's body parsed.
    ksjson::Json get(const std::string& target);
    // POST /api/git/<action> with a JSON body.
    HttpReply act(const std::string& action, const std::string& body);
    // The commit id a revision names in the repository.
    std::string head(const std::string& rev = "HEAD") const;
};

// A script that marks `entered` in marks, waits for `go` there (within the
// tests' bound), then runs `then`: the user's code that holds git.
std::string gateScript(const TempDir& marks, const std::string& then);

// Runs the git route `action` with `request` while one save of `path`
// (below the root "proj") is sent once the gate held git: the save waits at
// the door (never answered while git is held), and once git is let go,
// whatever it answered stands: "mine\n" when it was answered 200, else
// `theirs`, what git or its code wrote. `wanted`: the route's status.
void saveWhileGitWorks(GitApp& g, const TempDir& marks, const std::string& action, const std::string& request,
                       const std::string& path, const std::string& theirs, int wanted = 200);

// The body {"repo":"proj","paths":[path]} of a stage, unstage or discard.
ksjson::Json pathsBody(const std::string& path);
// The NUL-separated names of git's -z output, sorted.
std::vector<std::string> splitNul(const std::string& text);

}  // namespace kstest
