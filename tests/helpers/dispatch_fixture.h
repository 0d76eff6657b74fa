// A fixture for background tasks through their routes: HOME, the XDG
// folders and git's configuration in temporary folders, a tiny repository,
// a fake Claude program as the agent, and calls on the task routes.
#pragma once

#include "app.h"
#include "proc.h"
#include "startup.h"

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "eventually.h"
#include "http_client.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kstest {

// HOME, XDG_DATA_HOME and git's configuration in temporary folders.
class DispatchFixture : public ::testing::Test {
protected:
    static std::string q(const std::string& s) { return ksproc::quote(s); }

    void SetUp() override {
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "GIT_CONFIG_NOSYSTEM"}) {
            const char* v = std::getenv(name);
            saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
        }
        ::setenv("HOME", home_.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", data_.at("share").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", home_.at(".config").c_str(), 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    }
    void TearDown() override {
        if (pathSaved_) ::setenv("PATH", savedPath_.c_str(), 1);
        for (const auto& s : saved_) {
            if (s.second)
                ::setenv(s.first.c_str(), s.second->c_str(), 1);
            else
                ::unsetenv(s.first.c_str());
        }
    }

    // A repository on branch main with one commit holding a.txt ("one\ntwo\n").
    std::string makeRepo(const std::string& name = "repo") {
        const std::string path = work_.mkdir(name);
        EXPECT_EQ(kstest::sh("cd " + q(path) +
                             " && git init -q -b main && git config user.name Tester"
                             " && git config user.email tester@example.com && printf 'one\\ntwo\\n' > a.txt"
                             " && git add a.txt && git commit -qm first"),
                  0);
        return path;
    }
    std::string gitOut(const std::string& repo, const std::string& args) {
        return kstest::shOut("git -C " + q(repo) + " " + args + " 2>/dev/null");
    }
    std::string worktreeOf(const std::string& id) { return data_.at("share") + "/kestrova/worktrees/" + id; }

    void useFake(AppFixture& fx, const std::string& program, std::vector<ksindex::Root> roots) {
        fx.app().changeSettings([&](ksws::Config& c) {
            c.claudeCommand = program;
            c.roots = roots;
            c.claude = ksjson::Json::object();
        });
    }

    // The repository as root "proj" of the application, for the task and
    // the git routes alike, with room for four tasks at once.
    template <typename Fake>
    void serve(AppFixture& fx, const Fake& fake, const std::string& repo) {
        useFake(fx, fake.program(), {{"proj", repo}});
        buildRepos(fx.app());
        fx.post("/api/dispatch/limit", "{\"limit\":4}");
    }
    // A task of root "proj" given `task` to do, finished.
    std::string finishedTask(AppFixture& fx, const std::string& task) {
        const std::string id = create(fx, "{\"task\":\"" + task + "\",\"root\":\"proj\"}").at(0);
        EXPECT_TRUE(waitTask(fx, id, "done", 0)) << id;
        return id;
    }
    // A task that writes name in its worktree, finished.
    std::string doneTask(AppFixture& fx, const std::string& name) { return finishedTask(fx, "write " + name); }

    // Puts a git of the test's own first on PATH until the test ends: the
    // script runs in front of the real git, whose path is $REAL_GIT... as
    // given by `script(realGit)`.
    template <typename Script>
    void gitInFront(Script script) {
        const std::string real = kstest::shOut("command -v git");
        const std::string realGit = real.substr(0, real.find('\n'));
        ASSERT_FALSE(realGit.empty());
        const std::string bin = work_.mkdir("bin");
        work_.write("bin/git", script(realGit));
        ASSERT_EQ(kstest::sh("chmod 755 " + q(bin + "/git")), 0);
        if (!pathSaved_) {
            const char* path = std::getenv("PATH");
            savedPath_ = path ? path : "";
            pathSaved_ = true;
        }
        ::setenv("PATH", (bin + ":" + savedPath_).c_str(), 1);
    }

    std::vector<std::string> create(AppFixture& fx, const std::string& body) {
        auto r = fx.post("/api/dispatch/create", body);
        EXPECT_EQ(r.status, 200) << r.body;
        std::vector<std::string> ids;
        const ksjson::Json reply = ksjson::Json::parse(r.body);
        for (const auto& id : reply["ids"].asArray()) ids.push_back(id.asString());
        return ids;
    }
    ksjson::Json taskOf(AppFixture& fx, const std::string& id) {
        const ksjson::Json list = ksjson::Json::parse(fx.get("/api/dispatch/list").body);
        for (const auto& t : list["tasks"].asArray())
            if (t["id"].asString() == id) return t;
        return ksjson::Json();
    }
    // Waits until the task has the status (and, when given, is live or not).
    bool waitTask(AppFixture& fx, const std::string& id, const std::string& status, int live = -1,
                  int timeoutMs = kReplyMs) {
        return eventually(
            [&] {
                ksjson::Json t = taskOf(fx, id);
                return t["status"].asString() == status && (live < 0 || t["live"].boolean == (live == 1));
            },
            timeoutMs);
    }
    // A request that may wait behind another change of the repository: a
    // longer bound than one reply's usual one, for a loaded machine.
    static kstest::HttpReply slowPost(AppFixture& fx, const std::string& path, const std::string& body,
                                      int timeoutMs = kReplyMs) {
        kstest::HttpClient client(fx.port());
        return client.request("POST", path, body, {{"x-kestrova-token", fx.token()}}, timeoutMs);
    }
    kstest::HttpReply post(AppFixture& fx, const std::string& route, const ksjson::Json& body) {
        return fx.post("/api/dispatch/" + route, body.dump());
    }
    static ksjson::Json body(std::initializer_list<std::pair<const char*, ksjson::Json>> members) {
        ksjson::Json o = ksjson::Json::object();
        for (const auto& m : members) o.set(m.first, m.second);
        return o;
    }

    TempDir home_, data_, work_;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::string savedPath_;
    bool pathSaved_ = false;
};

}  // namespace kstest
