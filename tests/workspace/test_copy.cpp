// Import and duplicate on real temporary folder trees.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fixture.h"
#include "search.h"
#include "workspace.h"

namespace {

// Builds a workspace whose only root is named `name` and lies at `path`, so a workspace path such
// as "proj/in" resolves to `path` + "/in"; the copy tests need nothing else from the workspace.
ksws::Workspace makeWorkspace(const std::string& name, const std::string& path) {
    ksws::Workspace ws;
    ksindex::Root root;
    root.name = name;
    root.path = path;
    ws.config.roots.push_back(root);
    return ws;
}

// Returns the link's own stored text, not the file it leads to; readlink adds no terminating NUL,
// so the string is built from exactly n bytes. Any failure, such as a path that is not a link,
// gives an empty string.
std::string linkTarget(const std::string& path) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// lstat inspects the entry itself, so a link counts as a link even when its target is missing.
bool isLink(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Keeps the permission bits plus setuid, setgid and sticky (07777) and drops the file-type bits; a
// missing entry gives 0.
unsigned modeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

// The " - Copy" suffix goes before the last dot, so "archive.tar.gz" becomes "archive.tar -
// Copy.gz". A folder, a name led by its only dot (".env") and a name with no dot take it at the
// end. After plain " - Copy" the numbers start at (2).
TEST(CopyNames, FreeNameTable) {
    struct Case {
        const char* name;
        bool folder;
        std::vector<std::string> existing;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"report.txt", false, {}, "report.txt"},
        {"report.txt", false, {"report.txt"}, "report - Copy.txt"},
        {"report.txt", false, {"report.txt", "report - Copy.txt"}, "report - Copy (2).txt"},
        {"report.txt", false, {"report.txt", "report - Copy.txt", "report - Copy (2).txt"}, "report - Copy (3).txt"},
        {"archive.tar.gz", false, {"archive.tar.gz"}, "archive.tar - Copy.gz"},
        {"src.d", true, {"src.d"}, "src.d - Copy"},
        {".env", false, {".env"}, ".env - Copy"},
        {"notes.", false, {"notes."}, "notes - Copy."},
        {"Makefile", false, {"Makefile"}, "Makefile - Copy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case, so names written for one case never take a candidate away
        // from the next.
        kstest::TempDir dir;
        for (const auto& e : c.existing) dir.write(e, "x");
        EXPECT_EQ(ksws::freeCopyName(dir.path(), c.name, c.folder), c.expected);
    }
}

TEST(CopyNames, AllCandidatesTakenAndDanglingLinks) {
    kstest::TempDir dir;
    dir.write("report.txt", "x");
    dir.write("report - Copy.txt", "x");
    // With the plain name, " - Copy" and (2) through (998) taken, (999) is the only candidate
    // still free.
    for (int n = 2; n <= 998; ++n) dir.write("report - Copy (" + std::to_string(n) + ").txt", "x");
    EXPECT_EQ(ksws::freeCopyName(dir.path(), "report.txt", false), "report - Copy (999).txt");
    // A dangling link holds its name: a copy never writes through it.
    ASSERT_EQ(::symlink(dir.at("nowhere").c_str(), dir.at("report - Copy (999).txt").c_str()), 0);
    // Once a dangling link holds (999), no candidate is left and the empty string says so; 999 is
    // the last number tried.
    EXPECT_EQ(ksws::freeCopyName(dir.path(), "report.txt", false), "");

    auto ws = makeWorkspace("proj", dir.path());
    std::string error;
    EXPECT_FALSE(ws.duplicatePath("proj/report.txt", error));
    EXPECT_EQ(error, "could not copy report.txt");
    // The copy wrote nothing through the link: its target was never made.
    EXPECT_FALSE(dir.exists("nowhere"));
}

TEST(CopyImport, RepeatedImportsPickNewNames) {
    kstest::TempDir src, dir;
    std::string a = src.write("a.txt", "hello");
    dir.mkdir("proj/in");
    auto ws = makeWorkspace("proj", dir.at("proj"));
    std::string error;
    // Each import of the same file into the same folder takes the next free name: a.txt, then a -
    // Copy.txt, then a - Copy (2).txt.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ws.copyInto({a}, "proj/in", error)) << error;
    EXPECT_EQ(dir.read("proj/in/a.txt"), "hello");
    EXPECT_EQ(dir.read("proj/in/a - Copy.txt"), "hello");
    EXPECT_EQ(dir.read("proj/in/a - Copy (2).txt"), "hello");
}

// A folder import keeps hidden entries and .git, file and folder modes, and links as links with
// their exact text, whether relative or dangling. A FIFO is skipped.
TEST(CopyImport, FolderWithLinksHiddenFilesAndModes) {
    kstest::TempDir src, dir;
    src.write("tree/.hidden", "h");
    src.write("tree/.git/HEAD", "ref: refs/heads/main\n");
    src.write("tree/sub/run.sh", "#!/bin/sh\n");
    ::chmod(src.at("tree/sub/run.sh").c_str(), 0755);
    ::chmod(src.at("tree/sub").c_str(), 0700);
    ASSERT_EQ(::symlink("sub/run.sh", src.at("tree/rel").c_str()), 0);
    ASSERT_EQ(::symlink("/no/such/target", src.at("tree/dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo(src.at("tree/pipe").c_str(), 0644), 0);
    dir.mkdir("proj");
    auto ws = makeWorkspace("proj", dir.at("proj"));
    std::string error;
    ASSERT_TRUE(ws.copyInto({src.at("tree")}, "proj", error)) << error;
    EXPECT_EQ(dir.read("proj/tree/.hidden"), "h");
    EXPECT_EQ(dir.read("proj/tree/.git/HEAD"), "ref: refs/heads/main\n");
    EXPECT_EQ(modeOf(dir.at("proj/tree/sub/run.sh")), 0755u);
    // The umask can only be read by setting it, so 022 is set and the old mask put straight back.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    // A copied folder gets its source's bits less the process umask: 0700 under umask 022 stays
    // 0700.
    EXPECT_EQ(modeOf(dir.at("proj/tree/sub")), 0700u & ~static_cast<unsigned>(mask));
    ASSERT_TRUE(isLink(dir.at("proj/tree/rel")));
    EXPECT_EQ(linkTarget(dir.at("proj/tree/rel")), "sub/run.sh");
    ASSERT_TRUE(isLink(dir.at("proj/tree/dangling")));
    EXPECT_EQ(linkTarget(dir.at("proj/tree/dangling")), "/no/such/target");
    EXPECT_FALSE(dir.exists("proj/tree/pipe"));  // skipped, never read
    // A read-only folder is filled and then gets its own bits.
    src.write("ro/inner.txt", "i");
    ::chmod(src.at("ro").c_str(), 0555);
    // The 0555 folder must be filled before its bits are set, otherwise inner.txt could not be
    // created in it.
    ASSERT_TRUE(ws.copyInto({src.at("ro")}, "proj", error)) << error;
    EXPECT_EQ(dir.read("proj/ro/inner.txt"), "i");
    EXPECT_EQ(modeOf(dir.at("proj/ro")), 0555u);

    // A link given as a source arrives as a link; a dangling one is missing.
    ASSERT_EQ(::symlink(src.at("tree/.hidden").c_str(), src.at("toHidden").c_str()), 0);
    ASSERT_EQ(::symlink(src.at("gone").c_str(), src.at("toGone").c_str()), 0);
    // The call succeeds because one source exists. The dangling link and the missing path are
    // skipped, and neither shows up in proj.
    ASSERT_TRUE(ws.copyInto({src.at("toHidden"), src.at("toGone"), src.at("missing")}, "proj", error));
    EXPECT_TRUE(isLink(dir.at("proj/toHidden")));
    EXPECT_FALSE(dir.exists("proj/toGone"));
}

TEST(CopyImport, Refusals) {
    kstest::TempDir src, dir;
    src.write("a.txt", "a");
    dir.write("proj/file.txt", "f");
    auto ws = makeWorkspace("proj", dir.at("proj"));
    struct Case {
        const char* name;
        std::vector<std::string> sources;
        std::string dest;
        std::string error;
    };
    // Each destination that is not an existing folder under a known root gets the same message. An
    // empty source list and a list whose every source is missing both give "nothing to copy".
    const std::vector<Case> cases = {
        {"dest outside", {src.at("a.txt")}, "proj/..", "the destination is not a folder in the workspace"},
        {"dest unknown root", {src.at("a.txt")}, "other", "the destination is not a folder in the workspace"},
        {"dest missing", {src.at("a.txt")}, "proj/nope", "the destination is not a folder in the workspace"},
        {"dest a file", {src.at("a.txt")}, "proj/file.txt", "the destination is not a folder in the workspace"},
        {"no sources", {}, "proj", "nothing to copy"},
        {"all missing", {src.at("x"), src.at("y")}, "proj", "nothing to copy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(ws.copyInto(c.sources, c.dest, error));
        EXPECT_EQ(error, c.error);
    }
    // No refused call left anything behind in the root.
    EXPECT_EQ(kstest::shOut("ls -A '" + dir.at("proj") + "'"), "file.txt\n");
}

TEST(CopyImport, FolderIntoItselfIsRefused) {
    kstest::TempDir dir, other;
    dir.write("proj/sub/deep/x.txt", "x");
    other.write("ext/inner/y.txt", "y");
    // proj/lnk leads into a folder outside the root; a copy of that folder
    // into proj/lnk/inner would walk into its own growing copy.
    ASSERT_EQ(::symlink(other.at("ext").c_str(), dir.at("proj/lnk").c_str()), 0);
    auto ws = makeWorkspace("proj", dir.at("proj"));
    struct Case {
        const char* name;
        std::string source;
        std::string dest;
    };
    // Each source is the destination or one of its ancestors once paths are resolved:
    // "proj/sub/../sub" is proj/sub, and proj/lnk leads into ext, so both link rows copy ext into
    // ext or into a folder inside it.
    const std::vector<Case> cases = {
        {"into itself", dir.at("proj"), "proj"},
        {"into a subfolder", dir.at("proj"), "proj/sub/deep"},
        {"relative source text", dir.at("proj/sub/../sub"), "proj/sub"},
        {"through a link", other.at("ext"), "proj/lnk/inner"},
        {"onto the link itself", other.at("ext"), "proj/lnk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kstest::TempDir scratch;
        std::string earlier = scratch.write("earlier.txt", "e");
        std::string error;
        // An earlier good source is not copied either: the whole call stops.
        EXPECT_FALSE(ws.copyInto({earlier, c.source}, c.dest, error));
        EXPECT_EQ(error, "a folder cannot be copied into itself");
    }
    // Neither tree changed, and earlier.txt never reached proj, so the check runs before any
    // source is copied.
    EXPECT_EQ(kstest::shOut("cd '" + dir.at("proj") + "' && find . | sort"),
              ".\n./lnk\n./sub\n./sub/deep\n./sub/deep/x.txt\n");
    EXPECT_EQ(kstest::shOut("cd '" + other.at("ext") + "' && find . | sort"), ".\n./inner\n./inner/y.txt\n");
    // A link as the source is copied as a link, so it may go anywhere.
    std::string error;
    // toSub leads to proj/sub, yet copying it into proj/sub/deep is allowed: the link is copied as
    // a link and never walked.
    ASSERT_EQ(::symlink(dir.at("proj/sub").c_str(), other.at("toSub").c_str()), 0);
    EXPECT_TRUE(ws.copyInto({other.at("toSub")}, "proj/sub/deep", error)) << error;
    EXPECT_TRUE(isLink(dir.at("proj/sub/deep/toSub")));
}

TEST(CopyImport, StopsAtTheFirstFailure) {
    kstest::TempDir src, dir;
    std::string a = src.write("a.txt", "a");
    std::string b = src.write("b.txt", "b");
    std::string c = src.write("c.txt", "c");
    dir.write("proj/b.txt", "x");
    dir.write("proj/b - Copy.txt", "x");
    // Every candidate name for b.txt, up to (999), is taken, so b.txt cannot be copied.
    for (int n = 2; n <= 999; ++n) dir.write("proj/b - Copy (" + std::to_string(n) + ").txt", "x");
    auto ws = makeWorkspace("proj", dir.at("proj"));
    std::string error;
    EXPECT_FALSE(ws.copyInto({a, b, c}, "proj", error));
    // a.txt, copied before the failure, stays; c.txt, after it, is never tried.
    EXPECT_EQ(error, "could not copy b.txt");
    EXPECT_EQ(dir.read("proj/a.txt"), "a");
    EXPECT_FALSE(dir.exists("proj/c.txt"));
}

TEST(CopyDuplicate, FolderFileAndRoot) {
    kstest::TempDir dir;
    dir.write("proj/src/main.c", "int main;\n");
    dir.write("proj/src/.env", "K=V\n");
    dir.write("proj/src/.git/config", "[core]\n");
    dir.write("proj/report.txt", "r");
    auto ws = makeWorkspace("proj", dir.at("proj"));
    std::string error;
    // A duplicated folder lands beside it as "src - Copy", with hidden files and .git included.
    ASSERT_TRUE(ws.duplicatePath("proj/src", error)) << error;
    EXPECT_EQ(dir.read("proj/src - Copy/main.c"), "int main;\n");
    EXPECT_EQ(dir.read("proj/src - Copy/.env"), "K=V\n");
    EXPECT_EQ(dir.read("proj/src - Copy/.git/config"), "[core]\n");
    ASSERT_TRUE(ws.duplicatePath("proj/report.txt", error)) << error;
    ASSERT_TRUE(ws.duplicatePath("proj/report.txt", error)) << error;
    EXPECT_EQ(dir.read("proj/report - Copy.txt"), "r");
    EXPECT_EQ(dir.read("proj/report - Copy (2).txt"), "r");

    struct Case {
        const char* path;
        const char* error;
    };
    // Any spelling that resolves to the root itself, "proj/" and "proj/src/.." included, is
    // refused as a root. An empty path, a path above the root and an unknown root are all outside.
    // A missing entry gives the system's reason after its name.
    const std::vector<Case> cases = {
        {"proj", "refusing to copy a workspace root"},
        {"proj/", "refusing to copy a workspace root"},
        {"proj/src/..", "refusing to copy a workspace root"},
        {"proj/..", "path is outside the workspace"},
        {"", "path is outside the workspace"},
        {"other/x", "path is outside the workspace"},
        {"proj/missing", "could not copy missing: no such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_FALSE(ws.duplicatePath(c.path, error));
        EXPECT_EQ(error, c.error);
    }
    // Only the root sits in the temporary folder: no refused duplicate made a copy beside it.
    EXPECT_EQ(kstest::shOut("ls -A '" + dir.path() + "'"), "proj\n");
}
