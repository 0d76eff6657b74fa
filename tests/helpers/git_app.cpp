#include "git_app.h"

#include "app.h"
#include "reply.h"
#include "startup.h"
#include "util.h"

#include <algorithm>

namespace kstest {

void setRoots(AppFixture& fx, const std::vector<std::pair<std::string, std::string>>& roots) {
    fx.app().changeSettings([&](ksws::Config& c) {
        c.roots.clear();
        for (const auto& r : roots) {
            ksindex::Root root;
            root.name = r.first;
            root.path = r.second;
            c.roots.push_back(root);
        }
    });
    buildRepos(fx.app());
}

GitApp::GitApp(bool withCommit) : repo(withCommit) { setRoots(fx, {{"proj", repo.root()}}); }

ksjson::Json GitApp::get(const std::string& target) { return parseJson(fx.get(target)); }

HttpReply GitApp::act(const std::string& action, const std::string& body) {
    return fx.post("/api/git/" + action, body);
}

std::string GitApp::head(const std::string& rev) const { return ksutil::trim(repo.git("rev-parse " + rev)); }

ksjson::Json pathsBody(const std::string& path) {
    ksjson::Json paths = ksjson::Json::array();
    paths.push(path);
    return object({{"repo", "proj"}, {"paths", std::move(paths)}});
}

std::vector<std::string> splitNul(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1)
        out.push_back(text.substr(start, nul - start));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace kstest
