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

// The body {"repo":"proj","paths":[path]} of a stage, unstage or discard.
ksjson::Json pathsBody(const std::string& path);
// The NUL-separated names of git's -z output, sorted.
std::vector<std::string> splitNul(const std::string& text);

}  // namespace kstest
