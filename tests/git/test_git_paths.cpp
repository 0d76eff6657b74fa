// Paths that reach git from a request, over real HTTP against a real
// repository: a name is always that one file (never a pattern, never an
// option), a symbolic link is shown as the text it holds, and the temporary
// files of saves stay out of the status and out of commits.
#include "app_fixture.h"
#include "git_repo.h"
#include "json.h"
#include "proc.h"
#include "startup.h"
#include "util.h"

#include <gtest/gtest.h>

#include "process_tree.h"
#include "temp_home.h"

#include <fake_claude.h>
#include <git_app.h>
#include <reply.h>
#include <eventually.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using ksjson::Json;
using kstest::FakeClaude;
using kstest::GitApp;
using kstest::pathsBody;
using kstest::splitNul;
using kstest::object;
using kstest::parseJson;
using kstest::urlEncode;

// Names git would read as a pattern or an option if it were given the
// chance, each beside files such a reading would also pick up.
const std::vector<std::string> kNames = {
    ":!x", ":(exclude)x", ":x", "[id].tsx", "*.txt", "-f", "--force", "two\nlines", "with space",
};
const std::vector<std::string> kDecoys = {"x", "i.tsx", "d.tsx", "a.txt", "memo"};

std::vector<std::string> allFiles() {
    std::vector<std::string> out = kNames;
    out.insert(out.end(), kDecoys.begin(), kDecoys.end());
    std::sort(out.begin(), out.end());
    return out;
}

std::string committed(const std::string& name) { return "c-" + name + "\n"; }
std::string working(const std::string& name) { return "w-" + name + "\n"; }

std::vector<std::string> allBut(const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& f : allFiles())
        if (f != name) out.push_back(f);
    return out;
}

// A repository as root "proj" holding every name and decoy, committed once
// ("files"), then one commit that changes only the decoys, so that a name
// read as a pattern shows up in that file's history. The fake Claude answers
// every notes request.
struct PathsApp {
    GitApp g;
    FakeClaude fake{FakeClaude::Mode::Print};
    std::string files;

    PathsApp() {
        for (const std::string& f : allFiles()) g.repo.write(f, committed(f));
        g.repo.git("add -A && git commit -qm files");
        files = g.head();
        for (const std::string& f : kDecoys) g.repo.write(f, "decoy " + f + "\n");
        g.repo.git("add -A && git commit -qm decoys");
        kstest::useFake(g.fx, fake, {{"proj", g.repo.root()}});
        buildRepos(g.fx.app());
        fake.answer("FILE ", "[]");
    }
    // Nothing staged, and every file changed in the working tree.
    void allModified() {
        g.repo.git("reset -q && git checkout -q -- .");
        for (const std::string& f : allFiles()) g.repo.write(f, working(f));
    }
    std::vector<std::string> unstaged() { return splitNul(g.repo.git("diff --name-only -z")); }
    std::vector<std::string> staged() { return splitNul(g.repo.git("diff --cached --name-only -z")); }
};

}  // namespace

// Each action given one name changes that one file and no other, whatever
// pathspec magic, wildcard or option the name spells.
TEST(GitLiteralPaths, EachNameIsExactlyOneFileInEveryRoute) {
    PathsApp p;
    for (const std::string& name : kNames) {
        SCOPED_TRACE("name: " + name);
        const std::string file = p.g.repo.root() + "/" + name;

        p.allModified();
        ASSERT_EQ(p.unstaged(), allFiles());
        EXPECT_EQ(p.g.act("stage", pathsBody(name).dump()).status, 200);
        EXPECT_EQ(p.staged(), std::vector<std::string>{name});
        EXPECT_EQ(p.unstaged(), allBut(name));

        p.allModified();
        p.g.repo.git("add -A");
        EXPECT_EQ(p.g.act("unstage", pathsBody(name).dump()).status, 200);
        EXPECT_EQ(p.unstaged(), std::vector<std::string>{name});
        EXPECT_EQ(p.staged(), allBut(name));

        p.allModified();
        EXPECT_EQ(p.g.act("discard", pathsBody(name).dump()).status, 200);
        EXPECT_EQ(p.unstaged(), allBut(name));
        EXPECT_EQ(kstest::readFile(file), committed(name));
        EXPECT_EQ(p.staged(), std::vector<std::string>{});

        // The file versions of the diff views.
        p.allModified();
        Json diff = p.g.get("/api/git/diff?repo=proj&path=" + urlEncode(name));
        EXPECT_EQ(diff["original"].asString(), committed(name));
        EXPECT_EQ(diff["modified"].asString(), working(name));
        Json atCommit = p.g.get("/api/git/commit-diff?repo=proj&hash=" + p.files + "&path=" + urlEncode(name));
        EXPECT_EQ(atCommit["modified"].asString(), committed(name));

        // The history of the file: the one commit that touched it.
        Json log = p.g.get("/api/git/log?repo=proj&path=" + urlEncode(name));
        std::vector<std::string> hashes;
        for (const Json& c : log["commits"].asArray()) hashes.push_back(c["hash"].asString());
        EXPECT_EQ(hashes, std::vector<std::string>{p.files});

        // The notes prompt holds git's diff of this file, and of no other.
        const std::string expected =
            p.g.repo.git("--literal-pathspecs diff --no-color -U2 HEAD -- " + ksproc::quote(name));
        ASSERT_NE(expected.find("\n+w-"), std::string::npos) << expected;
        kstest::HttpReply notes = p.g.fx.post("/api/agent/notes", object({{"path", "proj/" + name}}).dump());
        EXPECT_EQ(notes.status, 200) << notes.body;
        const std::string prompt = p.fake.prompt();
        EXPECT_NE(prompt.find("Focus on the lines this diff changed:\n" + expected + "\nReply with only"),
                  std::string::npos)
            << prompt;
        for (const std::string& decoy : kDecoys) EXPECT_EQ(prompt.find(working(decoy)), std::string::npos) << decoy;
    }
}

// A commit's diff of a file whose path is about 4 KB long (nested folders,
// longer than any name the system can look up whole): each side is the
// file at that commit, or empty where the commit lacks it.
TEST(GitLongPaths, CommitDiffOfAFileWithAFourKilobytePath) {
    GitApp g;
    std::string path;
    for (int i = 0; i < 20; ++i) path += std::string(200, static_cast<char>('a' + i)) + "/";
    path += "file.txt";
    ASSERT_GT(path.size(), 4000u);
    // Made in git alone: no file system takes such a path from the repository's top.
    const auto commitBlob = [&](const std::string& content, const std::string& message) {
        const std::string source = g.repo.dir().write("blob.txt", content);
        if (content.empty()) {
            g.repo.git("update-index --force-remove -- " + ksproc::quote(path));
        } else {
            const std::string blob = ksutil::trim(g.repo.git("hash-object -w -- " + ksproc::quote(source)));
            g.repo.git("update-index --add --cacheinfo " + ksproc::quote("100644," + blob + "," + path));
        }
        int status = -1;
        g.repo.git("commit -q -m " + ksproc::quote(message), &status);
        EXPECT_EQ(status, 0);
        return g.head();
    };
    const std::string before = g.head();
    const std::string added = commitBlob("one\n", "add");
    const std::string changed = commitBlob("two\n", "change");
    const std::string removed = commitBlob("", "remove");
    struct Case {
        const char* name;
        std::string hash, parent, original, modified;
    } cases[] = {
        {"added", added, before, "", "one\n"},
        {"changed", changed, added, "one\n", "two\n"},
        {"removed", removed, changed, "two\n", ""},
        {"a root commit's side", added, "", "", "one\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kstest::HttpReply r = g.fx.request("GET", "/api/git/commit-diff?repo=proj&hash=" + c.hash + "&parent=" +
                                                            c.parent + "&path=" + urlEncode(path));
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
        const Json j = parseJson(r.body);
        EXPECT_EQ(j["original"].asString(), c.original);
        EXPECT_EQ(j["modified"].asString(), c.modified);
    }
}

// git keeps a symbolic link as the path it holds; the working side of the
// diff view is that text too, never the content of the file it points to.
TEST(GitDiffRouteLinks, TheWorkingSideIsTheTextTheLinkHolds) {
    GitApp g;
    const std::string outside = g.repo.dir().write("outside.txt", "private\n");
    ASSERT_EQ(::symlink("/etc/passwd", (g.repo.root() + "/kept").c_str()), 0);
    ASSERT_EQ(::symlink("/etc/passwd", (g.repo.root() + "/moved").c_str()), 0);
    ASSERT_EQ(::symlink("README", (g.repo.root() + "/near").c_str()), 0);
    ASSERT_EQ(::symlink("/etc/passwd", (g.repo.root() + "/dangling").c_str()), 0);
    g.repo.git("add -A && git commit -qm links");
    ASSERT_EQ(::unlink((g.repo.root() + "/moved").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (g.repo.root() + "/moved").c_str()), 0);
    ASSERT_EQ(::unlink((g.repo.root() + "/dangling").c_str()), 0);
    ASSERT_EQ(::symlink("no/such/file", (g.repo.root() + "/dangling").c_str()), 0);

    const struct {
        const char* path;
        std::string original;
        std::string modified;
    } cases[] = {
        {"kept", "/etc/passwd", "/etc/passwd"},
        {"moved", "/etc/passwd", outside},
        {"near", "README", "README"},
        {"dangling", "/etc/passwd", "no/such/file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // What git itself shows as the committed side.
        ASSERT_EQ(g.repo.git(std::string("show HEAD:") + c.path), c.original);
        kstest::HttpReply r = g.fx.get(std::string("/api/git/diff?repo=proj&path=") + c.path);
        ASSERT_EQ(r.status, 200) << r.body;
        Json diff = parseJson(r);
        EXPECT_EQ(diff["original"].asString(), c.original);
        EXPECT_EQ(diff["modified"].asString(), c.modified);
    }
}


// The temporary file of a save, whether its writer still runs or was killed
// mid-way, is neither listed as a change nor swept into a commit of
// everything; an ordinary file beside it is both.
TEST(GitSaveTemporaries, NeverListedNorCommitted) {
    GitApp g;
    const long self = static_cast<long>(::getpid());
    const long dead = kstest::deadPid();
    const std::vector<std::string> temps = {
        ".README" + ksutil::saveTempSuffix(dead, 1, 0x18ab),
        ".README" + ksutil::saveTempSuffix(self, 2, 0xff),
        "sub/.notes.md" + ksutil::saveTempSuffix(dead, 3, 0),
        "sub/deeper/.a.c" + ksutil::saveTempSuffix(self, 4, 0xabc),
    };
    for (const std::string& t : temps) g.repo.write(t, "half a save\n");
    g.repo.write("sub/new.txt", "new\n");
    g.repo.write("README", "hello\nchanged\n");
    // Names that only look alike are the user's own files.
    const std::string name = ".README" + ksutil::saveTempSuffix(self, 5, 0xab);
    const std::vector<std::string> lookalikes = {
        ".plain.kstmp-notours",
        "sub/.notes.kstmp-1-2-backup",
        name.substr(0, name.size() - 2) + "AB",              // upper-case hex
        name.substr(1),                                       // no leading dot
        name + "0",                                           // a digit too many
        name.substr(0, name.size() - 1),                      // a digit too few
        name.substr(std::string(".README").size()),           // no target name before it
    };
    for (const std::string& l : lookalikes) g.repo.write(l, "mine\n");
    std::vector<std::string> own = lookalikes;
    own.push_back("README");
    own.push_back("sub/new.txt");
    std::sort(own.begin(), own.end());

    Json status = g.get("/api/git/status?repo=proj");
    ASSERT_EQ(status["repos"].size(), 1u);
    std::vector<std::string> listed;
    for (const Json& f : status["repos"][0]["files"].asArray()) listed.push_back(f["path"].asString());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, own);

    kstest::HttpReply r = g.act("commit", object({{"repo", "proj"}, {"message", "m"}, {"stageAll", true}}).dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(splitNul(g.repo.git("ls-tree -r -z --name-only HEAD")), own);
    // They stay where they are, still out of sight.
    for (const std::string& t : temps) EXPECT_TRUE(g.repo.dir().exists("work/" + t)) << t;
    EXPECT_EQ(g.get("/api/git/status?repo=proj")["repos"][0]["files"].size(), 0u);
}

// Saves race commits of everything and stages of the folder being saved
// into: whenever a save's temporary appears or goes, git never sees it, so
// every commit and stage succeeds and no temporary is ever staged,
// committed or listed.
TEST(GitSaveTemporaries, SavesRacingCommitsAndStagesNeverReachGit) {
    GitApp g;
    // Every round races the saves against a commit and a stage; with git
    // shown the temporaries, about one race in ten lets one in, so the
    // rounds find it many times over.
    constexpr int kRounds = 25;
    // Large enough that a save takes a while to write, small enough that
    // the rounds stay quick under the sanitizers.
    constexpr size_t kBigBytes = size_t(2) << 20;
    g.repo.write("small.txt", "small\n");
    g.repo.write("d/big.bin", std::string(kBigBytes, 'b'));
    g.repo.git("add -A && git commit -qm base");

    std::mutex mutex;  // guards failures
    std::vector<std::string> failures;
    auto check = [&](const std::string& what, const kstest::HttpReply& r) {
        bool listed = false;
        if (r.status == 200) {
            const Json reply = parseJson(r);  // the loop below reads into it
            for (const Json& f : reply["status"]["files"].asArray())
                listed = listed || f["path"].asString().find(".kstmp-") != std::string::npos;
        }
        if (r.status == 200 && !listed) return;
        std::lock_guard<std::mutex> lock(mutex);
        failures.push_back(what + ": " + std::to_string(r.status) + " " + r.body.substr(0, 300));
    };
    auto save = [&](const std::string& path, const std::string& text) {
        kstest::HttpReply r = g.fx.post("/api/file/write", object({{"path", path}, {"contents", text}}).dump());
        if (r.status == 200) return;
        std::lock_guard<std::mutex> lock(mutex);
        failures.push_back("save " + path + ": " + r.body);
    };

    // The saves keep pace with the commits, so that they race them (and the
    // stages between them) from the first to the last.
    std::atomic<int> commitsStarted{0};
    std::thread saver([&] {
        for (int i = 0; i < kRounds; ++i) {
            kstest::eventually([&] { return commitsStarted.load() > i; });
            if (i % 2) {
                std::string big(kBigBytes, char('a' + i % 26));
                big.replace(0, 16, std::to_string(i));
                save("proj/d/big.bin", big);
            } else {
                save("proj/small.txt", "small " + std::to_string(i) + "\n");
            }
        }
    });
    std::thread stager([&] {
        for (int i = 0; i < kRounds; ++i) check("stage d", g.act("stage", pathsBody("d").dump()));
    });
    for (int i = 0; i < kRounds; ++i) {
        // Something to commit every time, whatever the other threads did.
        save("proj/count.txt", std::to_string(i) + "\n");
        ++commitsStarted;
        check("commit " + std::to_string(i),
              g.act("commit", object({{"repo", "proj"}, {"message", "c" + std::to_string(i)}, {"stageAll", true}})
                                  .dump()));
    }
    saver.join();
    stager.join();

    EXPECT_EQ(failures.size(), 0u);
    for (size_t i = 0; i < failures.size() && i < 5; ++i) ADD_FAILURE() << failures[i];
    const std::string committed = g.repo.git("log --format= --name-only HEAD");
    EXPECT_EQ(committed.find(".kstmp-"), std::string::npos) << committed;
    const std::string index = g.repo.git("ls-files");
    EXPECT_EQ(index.find(".kstmp-"), std::string::npos) << index;
    EXPECT_EQ(g.repo.git("rev-list --count HEAD"), std::to_string(kRounds + 2) + "\n");
}

// ---------------------------------------------------------------- the user's git variables

namespace {

// Everything of a repository a git run could change by mistake: its HEAD,
// its index, its files.
std::string repoState(const kstest::GitRepo& repo) {
    return repo.git("rev-parse HEAD") + repo.git("ls-files -s") + repo.git("status --porcelain=v1") +
           kstest::readFile(repo.root() + "/a.txt") + kstest::readFile(repo.root() + "/A.txt");
}

}  // namespace

// A variable in the environment the program was started with that points
// git at another repository, index or work tree, or changes how it reads a
// path, does not reach git: status, stage, discard and commit act on the
// named file of the root's own repository, and on no other.
TEST(GitUserEnvironment, GitActsOnTheNamedFileOfTheRootsOwnRepository) {
    struct Case {
        const char* name;
        std::string value;  // "@" stands for the other repository's top folder
    };
    const std::vector<Case> cases = {
        {"GIT_ICASE_PATHSPECS", "1"},
        {"GIT_GLOB_PATHSPECS", "1"},
        {"GIT_NOGLOB_PATHSPECS", "1"},
        {"GIT_LITERAL_PATHSPECS", "1"},
        {"GIT_DIR", "@/.git"},
        {"GIT_WORK_TREE", "@"},
        {"GIT_INDEX_FILE", "@/.git/index"},
        {"GIT_COMMON_DIR", "@/.git"},
        {"GIT_OBJECT_DIRECTORY", "@/.git/objects"},
        {"GIT_ALTERNATE_OBJECT_DIRECTORIES", "@/.git/objects"},
        {"GIT_NAMESPACE", "elsewhere"},
    };
    // The root's repository and another one, each with a.txt and A.txt
    // committed, and both changed since at the start of each case.
    GitApp g;
    kstest::GitRepo other;
    for (const kstest::GitRepo* repo : {&g.repo, &other}) {
        const std::string mark = repo == &other ? "other " : "";
        repo->write("a.txt", mark + "a\n");
        repo->write("A.txt", mark + "A\n");
        repo->git("add -A && git commit -qm files && git tag base");
    }
    const std::string before = g.head();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const kstest::GitRepo* repo : {&g.repo, &other}) {
            const std::string mark = repo == &other ? "other " : "";
            repo->git("reset -q --hard base");
            repo->write("a.txt", mark + "a2\n");
            repo->write("A.txt", mark + "A2\n");
        }
        const std::string otherBefore = repoState(other);
        std::string value = c.value;
        if (value[0] == '@') value = other.root() + value.substr(1);
        auto withVariable = [&](const std::function<kstest::HttpReply()>& request) {
            // Children started meanwhile inherit it, as they would from the
            // environment the program was started with.
            const kstest::EnvGuard set(c.name, value.c_str());
            return request();
        };

        const kstest::HttpReply status = withVariable([&] { return g.fx.get("/api/git/status?repo=proj"); });
        ASSERT_EQ(status.status, 200) << status.body;
        std::vector<std::string> listed;
        const Json statusJson = parseJson(status);
        for (const Json& f : statusJson["repos"][0]["files"].asArray()) {
            EXPECT_TRUE(f["unstaged"].boolean) << status.body;
            EXPECT_FALSE(f["staged"].boolean) << f.dump();
            listed.push_back(f["path"].asString());
        }
        EXPECT_EQ(listed, (std::vector<std::string>{"A.txt", "a.txt"}));

        kstest::HttpReply r = withVariable([&] { return g.act("stage", pathsBody("a.txt").dump()); });
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(g.repo.git("diff --cached --name-only"), "a.txt\n");
        EXPECT_EQ(g.repo.git("show :a.txt"), "a2\n");
        EXPECT_EQ(g.repo.git("diff --name-only"), "A.txt\n");

        // The user edits a.txt again and throws that edit away: A.txt keeps its own.
        g.repo.write("a.txt", "a3\n");
        r = withVariable([&] { return g.act("discard", pathsBody("a.txt").dump()); });
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(kstest::readFile(g.repo.root() + "/a.txt"), "a2\n");
        EXPECT_EQ(kstest::readFile(g.repo.root() + "/A.txt"), "A2\n");

        r = withVariable([&] { return g.act("commit", object({{"repo", "proj"}, {"message", "only a"}}).dump()); });
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(g.head("HEAD~1"), before);
        EXPECT_EQ(g.repo.git("show --format= --name-only HEAD"), "a.txt\n");
        EXPECT_EQ(g.repo.git("show HEAD:a.txt"), "a2\n");
        EXPECT_EQ(g.repo.git("show HEAD:A.txt"), "A\n");
        EXPECT_EQ(g.repo.git("status --porcelain=v1"), " M A.txt\n");
        EXPECT_EQ(repoState(other), otherBefore);
    }
}
