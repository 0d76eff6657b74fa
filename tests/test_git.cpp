// Repository discovery behind the roots, and the lookup the git routes use.
#include "fixture.h"
#include "git.h"
#include "startup.h"

#include <gtest/gtest.h>

namespace {

// A folder tree with a real git repository, a nested one, a worktree-style
// ".git" file, and a plain folder outside any repository.
struct RepoTree {
    kstest::TempDir dir;
    RepoTree() {
        dir.mkdir("repo/src/deep");
        dir.mkdir("repo/inner/lib");
        dir.mkdir("plain/x");
        dir.mkdir("wt/sub");
        dir.write("wt/.git", "gitdir: /elsewhere/.git/worktrees/wt\n");
        kstest::sh("git init -q '" + dir.at("repo") + "' && git init -q '" + dir.at("repo/inner") + "'");
    }
};

}  // namespace

TEST(DiscoverRoot, WalksUpToTheNearestGitEntry) {
    RepoTree t;
    const std::string& base = t.dir.path();
    struct Case {
        std::string folder, expected;
    } cases[] = {
        {base + "/repo", base + "/repo"},
        {base + "/repo/", base + "/repo"},
        {base + "/repo/src/deep", base + "/repo"},
        {base + "/repo/src/./deep//", base + "/repo"},
        {base + "/repo/src/../src/deep", base + "/repo"},
        {base + "/repo/inner/lib", base + "/repo/inner"},
        {base + "/wt/sub", base + "/wt"},
        {base + "/repo/src/missing/folder", base + "/repo"},
        {base + "\\repo\\src", base + "/repo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(ksgit::discoverRoot(c.folder), c.expected);
    }
}

TEST(DiscoverRoot, GivesNothingOutsideEveryRepository) {
    RepoTree t;
    // /tmp-style folders lie outside any repository on a test machine;
    // the walk ends at "/" with nothing.
    if (ksgit::discoverRoot("/") != "") GTEST_SKIP() << "a .git entry exists at /";
    EXPECT_EQ(ksgit::discoverRoot(t.dir.at("plain/x")), ksgit::discoverRoot(t.dir.path()));
    EXPECT_EQ(ksgit::discoverRoot(""), "");
}

TEST(Repos, OneEntryPerWorkingTreeNamedAfterTheFirstRoot) {
    RepoTree t;
    App app;
    auto root = [](const std::string& name, const std::string& path) {
        ksindex::Root r;
        r.name = name;
        r.path = path;
        return r;
    };
    app.workspace.config.roots = {root("src", t.dir.at("repo/src")), root("plain", t.dir.at("plain")),
                                  root("deep", t.dir.at("repo/src/deep")), root("inner", t.dir.at("repo/inner")),
                                  root("whole", t.dir.at("repo"))};
    buildRepos(app);
    bool plainInRepo = !ksgit::discoverRoot(t.dir.at("plain")).empty();
    ASSERT_EQ(app.repos.size(), plainInRepo ? 3u : 2u);
    EXPECT_EQ(app.repos[0].name, "src");
    EXPECT_EQ(app.repos[0].repoRoot, t.dir.at("repo"));
    EXPECT_EQ(app.repos.back().name, "inner");
    EXPECT_EQ(app.repos.back().repoRoot, t.dir.at("repo/inner"));

    EXPECT_EQ(app.repoRootFor("inner"), t.dir.at("repo/inner"));
    EXPECT_EQ(app.repoRootFor("src"), t.dir.at("repo"));
    // The second root of a shared tree, an unknown name and the empty name
    // all fall back to the first entry.
    EXPECT_EQ(app.repoRootFor("deep"), t.dir.at("repo"));
    EXPECT_EQ(app.repoRootFor("nope"), t.dir.at("repo"));
    EXPECT_EQ(app.repoRootFor(""), t.dir.at("repo"));
    // Names are compared byte for byte.
    EXPECT_EQ(app.repoRootFor("Inner"), t.dir.at("repo"));

    App empty;
    EXPECT_EQ(empty.repoRootFor("src"), "");
}
