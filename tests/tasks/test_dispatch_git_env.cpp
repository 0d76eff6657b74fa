// The task routes under the user's own git: a configuration that changes
// the form of git's output, a language other than English, a repository
// owned by someone else. Real server, real git, a fake Claude.
#include "app.h"
#include "startup.h"

#include <gtest/gtest.h>

#include <app_fixture.h>
#include <dispatch_fixture.h>
#include <eventually.h>
#include <fake_claude.h>
#include <hostile_git_config.h>
#include <http_client.h>
#include <temp_home.h>

#include <string>

using kstest::AppFixture;
using kstest::FakeClaude;
using ksjson::Json;

namespace {

class DispatchGitEnv : public kstest::DispatchFixture {};

}  // namespace

// The task's patch is git's plain form under every configuration that
// would change it: no colour, no external diff program, a/ and b/ prefixes,
// the file's own text.
TEST_F(DispatchGitEnv, TheTaskDiffIsPlainUnderAnyConfiguration) {
    const std::string repo = makeRepo();
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    const std::string id = doneTask(fx, "a.txt");

    for (const kstest::HostileGitConfig& config : kstest::hostileGitConfigs(work_)) {
        SCOPED_TRACE(config.name);
        kstest::HostileGitConfigScope scope(work_, config);
        const kstest::HttpReply r = fx.get("/api/dispatch/diff?id=" + id);
        ASSERT_EQ(r.status, 200) << r.body;
        const Json d = Json::parse(r.body);
        const std::string patch = d["patch"].asString();
        EXPECT_EQ(kstest::patchFault(patch, "a.txt", "written by the task"), "") << patch;
        EXPECT_EQ(d["files"].dump(), "[{\"added\":1,\"path\":\"a.txt\",\"removed\":2}]");
    }
}

// Git in German or French (its translations installed): a merge refused
// for the user's own changes, and a conflicting one, give the same replies
// as in English, naming the files and keeping the hint.
TEST_F(DispatchGitEnv, MergeRepliesHoldInAnyLanguage) {
    const struct {
        const char* locale;
        const char* language;
        const char* onBranch;  // git's "On branch" in that language
    } kLanguages[] = {{"de_DE.UTF-8", "de", "Auf Branch"}, {"fr_FR.UTF-8", "fr", "Sur la branche"}};
    for (const auto& lang : kLanguages) {
        SCOPED_TRACE(lang.locale);
        kstest::EnvGuard env;
        env.set("LANG", lang.locale);
        env.set("LC_ALL", lang.locale);
        env.set("LANGUAGE", lang.language);
        const std::string repo = makeRepo(std::string("repo-") + lang.language);
        // The locale exists and git speaks it (scripts/deps.sh makes both).
        ASSERT_NE(gitOut(repo, "status").find(lang.onBranch), std::string::npos)
            << "git does not speak " << lang.locale << " here: " << gitOut(repo, "status");

        FakeClaude fake(FakeClaude::Mode::QuietEof);
        AppFixture fx;
        serve(fx, fake, repo);
        const std::string id = doneTask(fx, "a.txt");

        ASSERT_EQ(kstest::sh("printf 'mine\\n' > " + q(repo + "/a.txt")), 0);
        kstest::HttpReply r = post(fx, "merge", body({{"id", id}}));
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(Json::parse(r.body)["error"].asString(),
                  "the merge did not go through, and nothing was changed: error: Your local changes to the "
                  "following files would be overwritten by merge: a.txt. Commit or stash your own changes, then "
                  "try again.");
        EXPECT_EQ(kstest::readFile(repo + "/a.txt"), "mine\n");

        ASSERT_EQ(kstest::sh("cd " + q(repo) + " && git commit -qam mine"), 0);
        r = post(fx, "merge", body({{"id", id}}));
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(Json::parse(r.body)["error"].asString(),
                  "the merge did not go through, and nothing was changed: CONFLICT (content): Merge conflict in "
                  "a.txt.");
        EXPECT_EQ(gitOut(repo, "status --porcelain"), "");
        EXPECT_EQ(kstest::sh("git -C " + q(repo) + " rev-parse -q --verify MERGE_HEAD >/dev/null"), 1);
    }
}

// A repository owned by another user: git refuses it, and creating a task
// there says git's reason, not that the repository has no commit.
TEST_F(DispatchGitEnv, ARepositoryOfAnotherUserGivesGitsReason) {
    kstest::EnvGuard env;
    env.unset("SUDO_UID");  // lets root act for the user sudo names
    const std::string repo = makeRepo();
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);
    ASSERT_EQ(kstest::sh("chown -R 12345:12345 " + q(repo)), 0);

    const kstest::HttpReply r = fx.post("/api/dispatch/create", "{\"task\":\"write b.txt\",\"root\":\"proj\"}");
    kstest::sh("chown -R 0:0 " + q(repo));
    EXPECT_EQ(r.status, 400) << r.body;
    const std::string error = Json::parse(r.body)["error"].asString();
    EXPECT_NE(error.find("detected dubious ownership"), std::string::npos) << error;
    EXPECT_NE(error.find("safe.directory"), std::string::npos) << error;
    EXPECT_EQ(error.find("at least one commit"), std::string::npos) << error;
}
