// Every route that returns or relays git's text, under configurations of
// the user's that would change its form (colour, an external diff program,
// other prefixes, a text conversion): the text is git's plain form. Real
// repositories, real configuration files, a fake Claude for the routes
// that put a diff in a prompt.
#include "app_fixture.h"
#include "fake_claude.h"
#include "git_repo.h"
#include "hostile_git_config.h"
#include "json.h"
#include "startup.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ksjson::Json;
using kstest::FakeClaude;

// One repository as the root "proj", with the fake as the Claude program,
// holding a second commit and an uncommitted edit of README.
struct FormApp {
    kstest::GitRepo repo;  // first: it isolates git's configuration
    FakeClaude fake{FakeClaude::Mode::Print};
    kstest::AppFixture fx;
    std::string commit;
    FormApp() {
        fx.app().changeSettings([&](ksws::Config& c) {
            c.claudeCommand = fake.program();
            ksindex::Root root;
            root.name = "proj";
            root.path = repo.root();
            c.roots = {root};
        });
        buildRepos(fx.app());
        repo.write("notes.txt", "first line\n");
        repo.git("add notes.txt");
        repo.git("commit -qm 'Add notes'");
        commit = repo.git("rev-parse HEAD");
        commit.pop_back();
        repo.write("README", "hello\nworld\n");
        fake.answer("", "[]");
    }
    Json get(const std::string& target) {
        const kstest::HttpReply r = fx.get(target);
        EXPECT_EQ(r.status, 200) << target << ": " << r.body;
        return Json::parse(r.body);
    }
};

}  // namespace

TEST(GitFixedForm, RoutesGiveGitsPlainTextUnderAnyConfiguration) {
    FormApp g;
    for (const kstest::HostileGitConfig& config : kstest::hostileGitConfigs(g.repo.dir())) {
        SCOPED_TRACE(config.name);
        kstest::HostileGitConfigScope scope(g.repo.dir(), config);

        // The diff that the note of a file and a commit message are written from.
        kstest::HttpReply r = g.fx.post("/api/agent/notes", "{\"path\":\"proj/README\"}");
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(kstest::patchFault(g.fake.prompt(), "README", "world"), "") << g.fake.prompt();
        r = g.fx.post("/api/git/message", "{\"repo\":\"proj\",\"everything\":true}");
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(kstest::patchFault(g.fake.prompt(), "README", "world"), "") << g.fake.prompt();

        // A file's two sides, the history and a commit's details.
        Json d = g.get("/api/git/diff?repo=proj&path=README");
        EXPECT_EQ(d["original"].asString(), "hello\n");
        d = g.get("/api/git/commit-diff?repo=proj&hash=" + g.commit + "&path=notes.txt");
        EXPECT_EQ(d["modified"].asString(), "first line\n");
        const struct {
            const char* target;
            const char* holds;
        } kListings[] = {{"/api/git/log?repo=proj", "\"Add notes\""},
                         {"/api/git/graph?repo=proj", "\"Add notes\""},
                         {"/api/git/branches?repo=proj", "[\"main\"]"},
                         {"/api/git/status?repo=proj&stats=1", "\"README\""}};
        for (const auto& listing : kListings) {
            const std::string body = g.fx.get(listing.target).body;
            EXPECT_EQ(kstest::textFault(body), "") << listing.target << ": " << body;
            EXPECT_NE(body.find(listing.holds), std::string::npos) << listing.target << ": " << body;
        }
        d = g.get("/api/git/commit-detail?repo=proj&hash=" + g.commit);
        EXPECT_EQ(kstest::textFault(d.dump()), "") << d.dump();
        EXPECT_EQ(d["message"].asString().rfind("Add notes", 0), 0u) << d.dump();
        EXPECT_EQ(d["files"].dump().find("notes.txt") != std::string::npos, true) << d.dump();
    }
}
