/*
 * Runs the application against a real git repository and drives its git routes. setRoots rewrites
 * the configured roots and then calls buildRepos itself. GitApp builds its repository before its
 * AppFixture and makes it the root "proj". saveWhileGitWorks races a file save against a git route
 * held by a gate script. Marker files in a second TempDir tell the test when git has entered the
 * script and tell the script when to go on.
 */
#include "git_app.h"

#include "allowance.h"
#include "app.h"
#include "door.h"
#include "eventually.h"
#include "proc.h"
#include "reply.h"
#include "startup.h"
#include "util.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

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

// The script first creates the entered mark, then polls for go every 0.01 s, giving up after
// kGateRounds rounds so a test that never writes go still ends, and only then runs then.
std::string gateScript(const TempDir& marks, const std::string& then) {
    return "#!/bin/sh\n: > " + ksproc::quote(marks.at("entered")) + "\ni=0\nwhile [ ! -e " +
           ksproc::quote(marks.at("go")) + " ] && [ $i -lt " + std::to_string(kGateRounds) +
           " ]; do sleep 0.01; i=$((i+1)); done\n" + then + "\n";
}

void saveWhileGitWorks(GitApp& g, const TempDir& marks, const std::string& action, const std::string& request,
                       const std::string& path, const std::string& theirs, int wanted) {
    std::atomic<bool> done{false};
    HttpReply ran;
    std::thread git([&] {
        ran = g.act(action, request);
        done = true;
    });
    // False only when neither happened within eventually's bound; done also covers a route that
    // finished without ever running the script, which the assertion below reports.
    const bool entered = eventually([&] { return done || marks.exists("entered"); });
    std::atomic<bool> savedDone{false};
    HttpReply saved;
    ksjson::Json save = ksjson::Json::object();
    save.set("path", "proj/" + path);
    save.set("contents", "mine\n");
    std::thread saver([&] {
        saved = g.fx.post("/api/file/write", save.dump());
        savedDone = true;
    });
    // The save waits at the door; one answered before git is let go has
    // gone past it.
    EXPECT_TRUE(eventually([&] { return savedDone || kscheckout::DoorPass::waiting(g.repo.root()) > 0; }));
    EXPECT_FALSE(savedDone) << "the save was answered while git worked: " << saved.status << " " << saved.body;
    // Releasing the gate before the joins lets both threads finish; the fatal assertions come
    // after the joins because an ASSERT returns from the function, and a joinable std::thread
    // destroyed that way ends the process.
    marks.write("go", "");
    saver.join();
    git.join();
    ASSERT_TRUE(entered) << "git was never held: " << ran.status << " " << ran.body;
    ASSERT_EQ(ran.status, wanted) << ran.body;
    const std::string now = readFile(g.repo.root() + "/" + path);
    // Either outcome is allowed, but it must match the reply: a save answered 200 must survive
    // git, and any other answer must leave git's content in place.
    if (saved.status == 200)
        EXPECT_EQ(now, "mine\n") << "a save answered 200 was written over";
    else
        EXPECT_EQ(now, theirs) << saved.body;
}

HttpReply GitApp::act(const std::string& action, const std::string& body) {
    return fx.post("/api/git/" + action, body);
}

// rev-parse prints the id with a line end, which trim removes.
std::string GitApp::head(const std::string& rev) const { return ksutil::trim(repo.git("rev-parse " + rev)); }

ksjson::Json pathsBody(const std::string& path) {
    ksjson::Json paths = ksjson::Json::array();
    paths.push(path);
    return object({{"repo", "proj"}, {"paths", std::move(paths)}});
}

std::vector<std::string> splitNul(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    // Each NUL ends a name, so text after the last NUL is dropped: "b\0a\0" gives {"a", "b"}, and
    // "" gives none.
    for (size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1)
        out.push_back(text.substr(start, nul - start));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace kstest
