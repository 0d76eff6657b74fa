// Workspace paths, reading, changing and listing, on real files in
// temporary folders.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fixture.h"
#include "workspace.h"

namespace {

// The Trash lives under $XDG_DATA_HOME; point it (and HOME) into a private
// folder on the same file system as the test folders before GLib first
// looks, which it does once per process.
struct PrivateHome {
    // Lives as long as the static that holds it, so the private home stays in place for the whole
    // process.
    kstest::TempDir dir;
    // The third argument 1 replaces any HOME or XDG_DATA_HOME already set by the runner; the data
    // folder is created inside the private folder before its path is exported.
    PrivateHome() {
        ::setenv("HOME", dir.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", dir.mkdir("data").c_str(), 1);
    }
};
// A function-local static is built on the first call only, so however many callers reach it, the
// environment is set once.
PrivateHome& privateHome() {
    static PrivateHome home;
    return home;
}
// A namespace-scope initializer runs during static initialization, before main and so before any
// test touches GLib; the comma operator discards the reference and keeps true.
const bool kHomeSet = (privateHome(), true);

// Only name and path are filled; every other Root field keeps its default.
ksindex::Root makeRoot(const std::string& name, const std::string& path) {
    ksindex::Root r;
    r.name = name;
    r.path = path;
    return r;
}

// Masks to permission bits plus setuid, setgid and sticky, so a file chmodded 0750 reads back as
// 0750; stat follows links, and a failed stat reads as mode 0.
mode_t modeOf(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A workspace with one root "proj" on a fresh folder.
struct Proj {
    // Declared before ws, so it is built first and the constructor body can use its path; members
    // are destroyed in reverse, ws before the folder.
    kstest::TempDir dir;
    ksws::Workspace ws;
    Proj() { ws.config.roots.push_back(makeRoot("proj", dir.path())); }
};

// ---------------------------------------------------------------------------
// Paths

TEST(WorkspacePaths, ResolveInsideTable) {
    // Nothing here touches the disk: the roots are plain strings, which shows resolution is
    // lexical.
    ksws::Workspace ws;
    ws.config.roots.push_back(makeRoot("proj", "/w/proj"));
    ws.config.roots.push_back(makeRoot("app", "/w/app"));
    ws.config.roots.push_back(makeRoot("app2", "/w/app2"));
    ws.config.roots.push_back(makeRoot("top", "/"));
    struct Row {
        std::string in;
        bool ok;
        std::string out;
    };
    // The NUL row needs the length-8 constructor, since a literal would stop at the NUL.
    // "proj/a/../../proj/b" passes because the walk comes back inside, while "proj/.." and
    // "app/../app2/x" leave their root and fail. Root names are case-sensitive ("Proj/x"), a
    // leading slash is refused, and a root of "/" resolves by itself but not with a segment below
    // it.
    std::vector<Row> rows = {
        {"", false, ""},
        {std::string("proj/a\0b", 8), false, ""},
        {"proj", true, "/w/proj"},
        {"proj/", true, "/w/proj"},
        {"proj/./a//b", true, "/w/proj/a/b"},
        {"proj/a/../b", true, "/w/proj/b"},
        {"proj/..", false, ""},
        {"proj/../app/x", false, ""},
        {"proj/a/../../proj/b", true, "/w/proj/b"},
        {"proj//etc/passwd", true, "/w/proj/etc/passwd"},
        {"Proj/x", false, ""},
        {"nope/x", false, ""},
        {"app/../app2/x", false, ""},
        {"app2/x", true, "/w/app2/x"},
        {"top", true, "/"},
        {"top/etc", false, ""},
        {"/proj", false, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("path: " + r.in);
        // Pre-filled so the check below proves a failed call leaves the output alone.
        std::string out = "untouched";
        EXPECT_EQ(ws.resolveInside(r.in, out), r.ok);
        EXPECT_EQ(out, r.ok ? r.out : "untouched");
    }
}

TEST(WorkspacePaths, SymlinkInsideRootCountsAsInside) {
    Proj p;
    kstest::TempDir other;
    other.write("secret.txt", "s");
    // The link points into a different temporary folder; the expected result keeps the link's own
    // path rather than its target.
    ASSERT_EQ(::symlink(other.path().c_str(), p.dir.at("link").c_str()), 0);
    std::string out;
    ASSERT_TRUE(p.ws.resolveInside("proj/link/secret.txt", out));
    EXPECT_EQ(out, p.dir.path() + "/link/secret.txt");
    // ".." is lexical: it undoes the link segment, never the link's target.
    EXPECT_FALSE(p.ws.resolveInside("proj/link/../..", out));
}

TEST(WorkspacePaths, ToRelative) {
    ksws::Workspace ws;
    ws.config.roots.push_back(makeRoot("outer", "/w"));
    ws.config.roots.push_back(makeRoot("inner", "/w/in"));
    ws.config.roots.push_back(makeRoot("app", "/x/app"));
    struct Row {
        std::string in;
        bool ok;
        std::string out;
    };
    // The first row shows the earliest added root is chosen even when a later one is longer.
    // "/x/app2/c" fails although it starts with "/x/app", so matching is on whole path segments.
    std::vector<Row> rows = {
        {"/w/in/f.c", true, "outer/in/f.c"},  // the first root added wins
        {"/w", true, "outer"},
        {"/w/", true, "outer"},
        {"/x/app", true, "app"},
        {"/x/app/./a/../b", true, "app/b"},
        {"/x/app2/c", false, ""},
        {"/elsewhere", false, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.in);
        std::string out = "untouched";
        EXPECT_EQ(ws.toRelative(r.in, out), r.ok);
        EXPECT_EQ(out, r.ok ? r.out : "untouched");
    }
}

// ---------------------------------------------------------------------------
// Reading

TEST(WorkspaceRead, InspectKinds) {
    Proj p;
    p.dir.write(".gitignore", "build/\n");
    p.dir.write("Makefile", "all:\n");
    p.dir.write("nul.txt", std::string("ab\0cd", 5));
    // The NUL sits after 9000 ordinary bytes, and the row below still expects text, so a NUL that
    // far in does not mark the file binary.
    p.dir.write("late.txt", std::string(9000, 'a') + std::string(1, '\0'));
    p.dir.write("pic.svg", "<svg/>");
    p.dir.write("empty.zzz", "");
    // The literal is split because a hex escape takes every hex digit after it and the next
    // letters are hex digits; the explicit length keeps the two NUL bytes.
    p.dir.write("blob", std::string("\x7f" "ELF\0\0", 6));
    p.dir.write("Main.CPP", "int main(){}");
    p.dir.mkdir("sub");
    struct Row {
        std::string path;
        bool exists, directory;
        std::string kind, mime, language;
        bool binary;
    };
    // An SVG is an image that is also binary, with language xml. The upper-case extension of
    // Main.CPP still gives cpp, and a missing file keeps kind "text" with an empty mime.
    std::vector<Row> rows = {
        {"proj/.gitignore", true, false, "text", "text/plain; charset=utf-8", "plaintext", false},
        {"proj/Makefile", true, false, "text", "text/plain; charset=utf-8", "plaintext", false},
        {"proj/nul.txt", true, false, "binary", "application/octet-stream", "", true},
        {"proj/late.txt", true, false, "text", "text/plain; charset=utf-8", "plaintext", false},
        {"proj/pic.svg", true, false, "image", "image/svg+xml", "xml", true},
        {"proj/empty.zzz", true, false, "text", "text/plain; charset=utf-8", "plaintext", false},
        {"proj/blob", true, false, "binary", "application/octet-stream", "", true},
        {"proj/Main.CPP", true, false, "text", "text/plain; charset=utf-8", "cpp", false},
        {"proj/sub", true, true, "directory", "", "", false},
        {"proj/missing.txt", false, false, "text", "", "", false},
        {"proj/../x", false, false, "text", "", "", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        ksws::FileInfo info = p.ws.inspect(r.path);
        EXPECT_EQ(info.exists, r.exists);
        EXPECT_EQ(info.directory, r.directory);
        EXPECT_EQ(info.kind, r.kind);
        EXPECT_EQ(info.mime, r.mime);
        EXPECT_EQ(info.language, r.language);
        EXPECT_EQ(info.binary, r.binary);
        // Folders and missing entries report zero size and zero modification time.
        if (r.directory || !r.exists) {
            EXPECT_EQ(info.size, 0u);
            EXPECT_EQ(info.modified, 0u);
        }
    }
    // 9000 letters plus one NUL byte gives 9001; the timestamp check only shows a real seconds
    // count was filled in.
    ksws::FileInfo info = p.ws.inspect("proj/late.txt");
    EXPECT_EQ(info.size, 9001u);
    EXPECT_GT(info.modified, 1600000000u);
}

TEST(WorkspaceRead, TextAndRaw) {
    Proj p;
    p.dir.write("utf8.txt", "caf\xC3\xA9 \xE2\x82\xAC");
    // A lone 0xE9 is not valid UTF-8; the expected read turns it into the two-byte UTF-8 form C3
    // A9.
    p.dir.write("latin.txt", "caf\xE9");
    // Valid UTF-8 first, one stray byte at the end: the whole text converts.
    p.dir.write("mixed.txt", "\xC3\xA9" + std::string(100, 'a') + "\x80");
    p.dir.mkdir("folder");
    std::string out, error;
    ASSERT_TRUE(p.ws.readTextFile("proj/utf8.txt", out, error));
    EXPECT_EQ(out, "caf\xC3\xA9 \xE2\x82\xAC");
    ASSERT_TRUE(p.ws.readTextFile("proj/latin.txt", out, error));
    EXPECT_EQ(out, "caf\xC3\xA9");
    ASSERT_TRUE(p.ws.readTextFile("proj/mixed.txt", out, error));
    // Because one byte is invalid, every byte is taken as a single-byte character: C3 A9 become C3
    // 83 C2 A9 and 0x80 becomes E2 82 AC, as in Windows-1252.
    EXPECT_EQ(out, "\xC3\x83\xC2\xA9" + std::string(100, 'a') + "\xE2\x82\xAC");
    // The raw read returns the file's bytes without any conversion.
    ASSERT_TRUE(p.ws.readRawFile("proj/latin.txt", out, error));
    EXPECT_EQ(out, "caf\xE9");

    struct Row {
        std::string path, error;
    };
    // Each failing path must give the same message from both readers; for the text reader the
    // output string must stay "kept".
    for (const Row& r : std::vector<Row>{{"proj/folder", "could not read the file: it is a folder"},
                                         {"proj/none", "file not found"},
                                         {"other/x", "path is outside the workspace"},
                                         {"proj/../../etc/passwd", "path is outside the workspace"}}) {
        SCOPED_TRACE(r.path);
        out = "kept";
        error.clear();
        EXPECT_FALSE(p.ws.readTextFile(r.path, out, error));
        EXPECT_EQ(error, r.error);
        EXPECT_EQ(out, "kept");
        error.clear();
        EXPECT_FALSE(p.ws.readRawFile(r.path, out, error));
        EXPECT_EQ(error, r.error);
    }
}

TEST(WorkspaceRead, LargeFileReadsWhole) {
    Proj p;
    // A size over 13 MiB that is not a round number, compared exactly, so any truncation shows.
    std::string big(13 * 1024 * 1024 + 7, 'x');
    p.dir.write("big.log", big);
    std::string out, error;
    ASSERT_TRUE(p.ws.readTextFile("proj/big.log", out, error));
    EXPECT_EQ(out.size(), big.size());
}

TEST(WorkspaceRead, NamedPipeIsNamedAndNeverBlocks) {
    Proj p;
    // Opening a FIFO for reading blocks until a writer appears; inspect calls it not existing, and
    // every call below must return with a message instead of opening it.
    ASSERT_EQ(::mkfifo(p.dir.at("pipe.txt").c_str(), 0644), 0);
    ksws::FileInfo info = p.ws.inspect("proj/pipe.txt");
    EXPECT_FALSE(info.exists);
    std::string out, error;
    EXPECT_FALSE(p.ws.readTextFile("proj/pipe.txt", out, error));
    EXPECT_EQ(error, "could not read the file: it is a named pipe");
    EXPECT_FALSE(p.ws.readRawFile("proj/pipe.txt", out, error));
    EXPECT_EQ(error, "could not read the file: it is a named pipe");
    // A save never turns the pipe into a plain file.
    EXPECT_FALSE(p.ws.writeTextFile("proj/pipe.txt", "x", error));
    EXPECT_EQ(error, "could not write the file: it is a named pipe");
    struct stat st;
    // lstat checks the entry itself, so a save that had replaced the pipe with a plain file would
    // fail here.
    ASSERT_EQ(::lstat(p.dir.at("pipe.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// /dev/zero is a character device whose reads never end; the raw reader must refuse it by kind.
TEST(WorkspaceRead, DeviceIsNamedAndNeverRead) {
    ksws::Workspace ws;
    ws.config.roots.push_back(makeRoot("dev", "/dev"));
    EXPECT_FALSE(ws.inspect("dev/zero").exists);
    std::string out, error;
    EXPECT_FALSE(ws.readRawFile("dev/zero", out, error));
    EXPECT_EQ(error, "could not read the file: it is a device");
}

// ---------------------------------------------------------------------------
// Changing

TEST(WorkspaceChange, WriteReplacesWholeAndKeepsMode) {
    // The mode is set before the first save and checked after it, so replacing the contents must
    // carry 0750 over; the final listing shows no temporary file is left beside a.sh.
    Proj p;
    std::string file = p.dir.write("a.sh", "old contents");
    ::chmod(file.c_str(), 0750);
    std::string error;
    ASSERT_TRUE(p.ws.writeTextFile("proj/a.sh", "new", error));
    EXPECT_EQ(p.dir.read("a.sh"), "new");
    EXPECT_EQ(modeOf(file), 0750u);
    ASSERT_TRUE(p.ws.writeTextFile("proj/a.sh", "", error));
    EXPECT_EQ(p.dir.read("a.sh"), "");
    // Bytes go out unchanged, NUL and invalid UTF-8 included.
    std::string bytes("\xFF\x00\xE9", 3);
    ASSERT_TRUE(p.ws.writeTextFile("proj/a.sh", bytes, error));
    EXPECT_EQ(p.dir.read("a.sh"), bytes);
    EXPECT_EQ(kstest::shOut("ls -A '" + p.dir.path() + "'"), "a.sh\n");
}

TEST(WorkspaceChange, WriteNewFileGetsDefaultMode) {
    Proj p;
    // The umask is pinned so the expected 0644 does not depend on the runner's own umask, and it
    // is restored before any assertion can return early.
    mode_t old = ::umask(022);
    std::string error;
    bool ok = p.ws.writeTextFile("proj/new.txt", "n", error);
    ::umask(old);
    ASSERT_TRUE(ok);
    EXPECT_EQ(modeOf(p.dir.at("new.txt")), 0644u);
}

TEST(WorkspaceChange, WriteThroughSymlinkKeepsTheLink) {
    Proj p;
    kstest::TempDir other;
    std::string target = other.write("real.txt", "old");
    ASSERT_EQ(::symlink(target.c_str(), p.dir.at("link.txt").c_str()), 0);
    std::string error;
    ASSERT_TRUE(p.ws.writeTextFile("proj/link.txt", "through", error));
    struct stat st;
    ASSERT_EQ(::lstat(p.dir.at("link.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // The write lands in the target in the other folder while the entry in the root stays a
    // symlink.
    EXPECT_EQ(other.read("real.txt"), "through");
    // The temporary file was made beside the target, and is gone.
    EXPECT_EQ(kstest::shOut("ls -A '" + other.path() + "'"), "real.txt\n");
}

TEST(WorkspaceChange, WriteThatCannotCompleteLeavesOldFile) {
    Proj p;
    p.dir.mkdir("dir.txt");
    std::string error;
    // A folder where the file should be.
    EXPECT_FALSE(p.ws.writeTextFile("proj/dir.txt", "x", error));
    // The folder must still be there after the refused save.
    EXPECT_EQ(error, "could not write the file: it is a folder");
    EXPECT_TRUE(p.dir.exists("dir.txt"));
    // A missing folder is not created by a save.
    error.clear();
    EXPECT_FALSE(p.ws.writeTextFile("proj/nofolder/a.txt", "x", error));
    EXPECT_EQ(error, "could not write the file: no such file or directory");
    EXPECT_FALSE(p.dir.exists("nofolder"));
    // A link whose target lies in a folder that is a file: the old target
    // stays whole.
    p.dir.write("keep.txt", "precious");
    // The link's target runs through keep.txt as if it were a folder, so the save cannot complete,
    // and keep.txt must keep its contents.
    ASSERT_EQ(::symlink((p.dir.path() + "/keep.txt/sub").c_str(), p.dir.at("bad.txt").c_str()), 0);
    EXPECT_FALSE(p.ws.writeTextFile("proj/bad.txt", "x", error));
    EXPECT_EQ(p.dir.read("keep.txt"), "precious");
    error.clear();
    EXPECT_FALSE(p.ws.writeTextFile("elsewhere/a.txt", "x", error));
    EXPECT_EQ(error, "path is outside the workspace");
}

TEST(WorkspaceChange, WritableFileInLockedFolderStillSaves) {
    // Only root can chown the file and then drop to another user in the child.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    kstest::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    std::string folder = dir.mkdir("locked");
    ::chmod(folder.c_str(), 0755);  // root's folder: nobody may add names
    std::string file = dir.write("locked/mine.txt", "old");
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // setgid comes first because once setuid gives up root the process may no longer change
        // its group; exit code 3 marks a failed switch.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        int err = 0;
        // false lets an existing file be replaced; with true the call refuses any entry at the
        // name.
        bool ok = ksws::writeFileAtomic(file, "new", false, &err);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(dir.read("locked/mine.txt"), "new");
}

TEST(WorkspaceChange, CreateFileAndFolder) {
    Proj p;
    std::string error;
    // Unlike a save, createFile makes the missing folders deep and er.
    ASSERT_TRUE(p.ws.createFile("proj/deep/er/new.txt", "hello", error)) << error;
    EXPECT_EQ(p.dir.read("deep/er/new.txt"), "hello");

    // The refused second create leaves the first contents in place.
    EXPECT_FALSE(p.ws.createFile("proj/deep/er/new.txt", "other", error));
    EXPECT_EQ(error, "a file with that name already exists");
    EXPECT_EQ(p.dir.read("deep/er/new.txt"), "hello");

    p.dir.mkdir("taken");
    EXPECT_FALSE(p.ws.createFile("proj/taken", "x", error));
    EXPECT_EQ(error, "could not create the file: it is a folder");

    p.dir.write("plain", "p");
    EXPECT_FALSE(p.ws.createFile("proj/plain/child.txt", "x", error));
    EXPECT_EQ(error, "could not create the containing folder: not a directory");
    EXPECT_EQ(p.dir.read("plain"), "p");

    ASSERT_TRUE(p.ws.createDirectory("proj/made/twice", error));
    // Creating a folder that already exists succeeds again.
    ASSERT_TRUE(p.ws.createDirectory("proj/made/twice", error));
    EXPECT_TRUE(p.ws.inspect("proj/made/twice").directory);
    EXPECT_FALSE(p.ws.createDirectory("proj/plain/sub", error));
    EXPECT_EQ(error, "could not create the folder: not a directory");
    EXPECT_FALSE(p.ws.createDirectory("proj/..", error));
    EXPECT_EQ(error, "path is outside the workspace");
}

TEST(WorkspaceChange, CreateNeverReplacesWhatAppearedMeanwhile) {
    // The create path's last step refuses any entry at the name, even one
    // that arrived after the existence check.
    kstest::TempDir dir;
    std::string path = dir.write("late.txt", "arrived first");
    int err = 0;
    // With true and an entry already at the name the call fails with EEXIST, keeps the old file,
    // and leaves no temporary file behind.
    EXPECT_FALSE(ksws::writeFileAtomic(path, "mine", true, &err));
    EXPECT_EQ(err, EEXIST);
    EXPECT_EQ(dir.read("late.txt"), "arrived first");
    EXPECT_EQ(kstest::shOut("ls -A '" + dir.path() + "'"), "late.txt\n");
    ASSERT_TRUE(ksws::writeFileAtomic(dir.at("fresh.txt"), "mine", true, &err));
    EXPECT_EQ(dir.read("fresh.txt"), "mine");
}

TEST(WorkspaceChange, CreateThroughDanglingLinkMakesTheTarget) {
    Proj p;
    // The link is relative, so its target is real.txt beside it in the root; createFile writes
    // that target.
    ASSERT_EQ(::symlink("real.txt", p.dir.at("alias.txt").c_str()), 0);
    std::string error;
    ASSERT_TRUE(p.ws.createFile("proj/alias.txt", "via link", error)) << error;
    EXPECT_EQ(p.dir.read("real.txt"), "via link");
}

TEST(WorkspaceChange, Rename) {
    Proj p;
    kstest::TempDir second;
    p.ws.config.roots.push_back(makeRoot("two", second.path()));
    p.dir.write("a.txt", "A");
    p.dir.write("b.txt", "B");
    p.dir.mkdir("d");
    // A dangling link is an entry too: renaming onto it would lose it.
    ASSERT_EQ(::symlink("gone", p.dir.at("dangling").c_str()), 0);
    std::string error;

    ASSERT_TRUE(p.ws.renamePath("proj/a.txt", "proj/d/a2.txt", error)) << error;
    EXPECT_EQ(p.dir.read("d/a2.txt"), "A");
    EXPECT_FALSE(p.dir.exists("a.txt"));

    struct Row {
        std::string from, to, error;
    };
    // An existing destination is refused whatever kind it is: folder, file or dangling link.
    // "proj/." reduces to the root itself, which may not move, and neither may a root moved into
    // another root.
    std::vector<Row> rows = {
        {"proj/b.txt", "proj/d", "the destination already exists"},
        {"proj/d", "proj/b.txt", "the destination already exists"},
        {"proj/b.txt", "proj/dangling", "the destination already exists"},
        {"proj/none", "proj/x", "rename failed: No such file or directory"},
        {"proj/b.txt", "proj/../x", "path is outside the workspace"},
        {"nope/b.txt", "proj/x", "path is outside the workspace"},
        {"proj", "proj/moved", "refusing to move a workspace root"},
        {"proj/.", "two/moved", "refusing to move a workspace root"},
        {"two", "proj/two", "refusing to move a workspace root"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.from + " -> " + r.to);
        error.clear();
        EXPECT_FALSE(p.ws.renamePath(r.from, r.to, error));
        EXPECT_EQ(error, r.error);
    }
    EXPECT_EQ(p.dir.read("b.txt"), "B");
    EXPECT_TRUE(p.dir.exists("d"));
    char target[16] = {};
    // readlink returns 4, the length of "gone", proving the dangling link survived; one byte is
    // left spare for the terminator.
    EXPECT_EQ(::readlink(p.dir.at("dangling").c_str(), target, sizeof target - 1), 4);

    // Across roots on one file system.
    ASSERT_TRUE(p.ws.renamePath("proj/b.txt", "two/b.txt", error)) << error;
    EXPECT_EQ(second.read("b.txt"), "B");
}

TEST(WorkspaceChange, DeleteMovesToTheTrash) {
    Proj p;
    p.dir.write("gone.txt", "bye");
    p.dir.write("tree/x/y.txt", "y");
    std::string error;
    ASSERT_TRUE(p.ws.deletePath("proj/gone.txt", error)) << error;
    EXPECT_FALSE(p.dir.exists("gone.txt"));
    ASSERT_TRUE(p.ws.deletePath("proj/tree", error)) << error;
    EXPECT_FALSE(p.dir.exists("tree"));
    // XDG_DATA_HOME is always set here by the private home, so getenv cannot return null; trashed
    // entries keep their names under Trash/files.
    std::string trash = std::string(std::getenv("XDG_DATA_HOME")) + "/Trash/files";
    EXPECT_EQ(kstest::readFile(trash + "/gone.txt"), "bye");
    EXPECT_EQ(kstest::readFile(trash + "/tree/x/y.txt"), "y");

    EXPECT_FALSE(p.ws.deletePath("proj", error));
    EXPECT_EQ(error, "refusing to delete a workspace root");
    EXPECT_FALSE(p.ws.deletePath("proj/./", error));
    EXPECT_EQ(error, "refusing to delete a workspace root");
    EXPECT_FALSE(p.ws.deletePath("proj/../x", error));
    EXPECT_EQ(error, "path is outside the workspace");
    EXPECT_FALSE(p.ws.deletePath("proj/never.txt", error));
    // A missing file fails with the fixed prefix followed by a reason of some length.
    EXPECT_EQ(error.rfind("could not move it to the Trash: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("could not move it to the Trash: ").size());
}

// ---------------------------------------------------------------------------
// Listing

TEST(WorkspaceList, RootsInSettingsOrder) {
    ksws::Workspace ws;
    bool ok = false;
    // An empty workspace lists nothing and still reports ok.
    EXPECT_TRUE(ws.listDirectory("", ok).empty());
    EXPECT_TRUE(ok);
    ws.config.roots.push_back(makeRoot("zeta", "/z"));
    ws.config.roots.push_back(makeRoot("Alpha", "/a"));
    // Both "" and "/" list the roots, in the order they were added rather than sorted: zeta before
    // Alpha.
    for (const char* top : {"", "/"}) {
        auto entries = ws.listDirectory(top, ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].name, "zeta");
        EXPECT_EQ(entries[0].path, "zeta");
        EXPECT_TRUE(entries[0].directory);
        EXPECT_EQ(entries[1].name, "Alpha");
    }
}

TEST(WorkspaceList, FoldersFirstThenNamesWithoutCase) {
    Proj p;
    p.dir.write("b.txt", "bb");
    p.dir.write("A.txt", "a");
    p.dir.mkdir("lib");
    p.dir.mkdir("Docs");
    p.dir.write(".env", "");
    p.dir.mkdir(".git/objects");
    p.dir.write(".gitignore", "");
    p.dir.mkdir(".github");
    p.dir.mkdir(".GIT");
    ASSERT_EQ(::symlink("lib", p.dir.at("zlink").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", p.dir.at("dangling").c_str()), 0);
    bool ok = false;
    auto entries = p.ws.listDirectory("proj", ok);
    ASSERT_TRUE(ok);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    // Folders come first, including zlink, a link to a folder; within each group names compare
    // without case, with the dot sorting before letters. The exact name .git is left out while
    // .GIT is listed, and the dangling link counts as a file.
    EXPECT_EQ(names, (std::vector<std::string>{".GIT", ".github", "Docs", "lib", "zlink", ".env",
                                               ".gitignore", "A.txt", "b.txt", "dangling"}));
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.path, "proj/" + e.name);
        if (e.name == "b.txt") {
            EXPECT_EQ(e.size, 2u);
            EXPECT_GT(e.modified, 0u);
        }
        if (e.name == "dangling") {
            EXPECT_FALSE(e.directory);
            EXPECT_EQ(e.size, 0u);
            EXPECT_EQ(e.modified, 0u);
        }
        if (e.directory) {
            EXPECT_EQ(e.size, 0u);
        }
    }
    // The requested path is kept as given.
    entries = p.ws.listDirectory("proj/", ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(entries[0].path, "proj//.GIT");
}

TEST(WorkspaceList, Failures) {
    Proj p;
    p.dir.write("f.txt", "");
    p.dir.mkdir("empty");
    bool ok = true;
    for (const char* path : {"proj/f.txt", "proj/none", "proj/..", "other", "Proj"}) {
        SCOPED_TRACE(path);
        // Reset each time so a call that never writes ok would be caught; a file, a missing entry,
        // an escape, an unknown root and a root name in the wrong case all fail.
        ok = true;
        EXPECT_TRUE(p.ws.listDirectory(path, ok).empty());
        EXPECT_FALSE(ok);
    }
    // An empty folder also lists nothing, but with ok true, so only ok tells it apart from a
    // failure.
    EXPECT_TRUE(p.ws.listDirectory("proj/empty", ok).empty());
    EXPECT_TRUE(ok);
}

}  // namespace
