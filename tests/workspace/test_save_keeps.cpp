// A save keeps what the file was: its other names (hard links), its owner,
// its extended attributes and ACL, its refusal to be written, and its old
// text whenever the new one cannot be written whole; where no temporary can
// be used, it writes the file in place and leaves no temporary behind; and
// it reads nothing of the folder beside the file. Over real HTTP where
// root can show it; as the unprivileged user "nobody" in a forked child
// where only another user can.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <climits>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <string>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "app_fixture.h"
#include "eventually.h"
#include "fixture.h"
#include "json.h"
#include "process_tree.h"
#include "reply.h"
#include "write_limits.h"
#include "util.h"
#include "workspace.h"

namespace {

using ksjson::Json;
using kstest::AppFixture;
using kstest::errorBody;
using kstest::FileSizeLimit;
using kstest::HttpReply;
using kstest::parseJson;
using kstest::ScopedMount;
using kstest::urlEncode;

constexpr uid_t kNobody = 65534;

std::string writeBody(const std::string& path, const Json& contents) {
    Json o = Json::object();
    o.set("path", path);
    o.set("contents", contents);
    return o.dump();
}

// An App whose settings hold one root "proj" on a fresh folder.
struct ProjApp {
    kstest::TempDir proj;
    AppFixture fx;
    ProjApp() : fx(kstest::settingsWithRoot("proj", proj.path())) {}
    HttpReply save(const std::string& path, const std::string& text) {
        return fx.post("/api/file/write", writeBody(path, Json(text)));
    }
    std::string read(const std::string& path) {
        return parseJson(fx.get("/api/file/read?path=" + urlEncode(path)))["contents"].asString();
    }
};

struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// A text of n bytes whose lines can be told apart.
std::string numbered(std::size_t n, char fill) {
    std::string s(n, fill);
    for (std::size_t i = 79; i < n; i += 80) s[i] = '\n';
    return s;
}

// Runs `save` in a child that has become the user nobody, after giving
// every file the process writes the size limit `limit` (0: none). The
// result is 0 when the save succeeded, the error number it failed with,
// or -1 when the child could not become nobody.
int saveAsNobody(const std::function<bool(int&)>& save, rlim_t limit = 0) {
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (limit) {
            std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit lim;
            ::getrlimit(RLIMIT_FSIZE, &lim);
            lim.rlim_cur = limit;
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(255);
        }
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(255);
        int err = 0;
        bool ok = save(err);
        ::_exit(ok ? 0 : (err > 0 && err < 255 ? err : 254));
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    int code = WEXITSTATUS(status);
    return code == 255 ? -1 : code;
}

// ---------------------------------------------------------------------------
// A request without a text

// Only a string is a text to save; anything else answers 400 and leaves the
// file as it was. The empty string is a text: it saves an empty file.
TEST(SaveKeeps, ARequestWithoutATextChangesNothing) {
    ProjApp p;
    const std::string file = p.proj.write("keep.txt", "precious");
    const std::string missing = "{\"path\":\"proj/keep.txt\"}";
    const std::string bodies[] = {
        missing,
        writeBody("proj/keep.txt", Json()),
        writeBody("proj/keep.txt", Json(42.0)),
        writeBody("proj/keep.txt", Json(true)),
        writeBody("proj/keep.txt", Json::array()),
        writeBody("proj/keep.txt", Json::object()),
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        HttpReply r = p.fx.post("/api/file/write", body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, errorBody("contents must be a string"));
        EXPECT_EQ(p.proj.read("keep.txt"), "precious");
    }
    // A new file is not made from nothing either.
    EXPECT_EQ(p.fx.post("/api/file/write", "{\"path\":\"proj/new.txt\"}").status, 400);
    EXPECT_FALSE(p.proj.exists("new.txt"));

    HttpReply r = p.save("proj/keep.txt", "");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(p.proj.read("keep.txt"), "");
    EXPECT_TRUE(p.proj.exists("keep.txt"));
}

// ---------------------------------------------------------------------------
// Hard links

// Both names are one file before the save and after it, whichever name is
// saved, and a shorter text leaves nothing of the longer one behind.
TEST(SaveKeeps, HardLinkedNamesStayOneFile) {
    ProjApp p;
    const std::string h1 = p.proj.write("h1.txt", "the old text of both names\n");
    const std::string h2 = p.proj.at("h2.txt");
    ASSERT_EQ(::link(h1.c_str(), h2.c_str()), 0);
    const ino_t inode = statOf(h1).st_ino;

    struct Step {
        const char* saved;
        std::string text;
    } steps[] = {
        {"proj/h1.txt", "a new text, longer than the old one was before\n"},
        {"proj/h2.txt", "short\n"},
        {"proj/h1.txt", ""},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.saved);
        HttpReply r = p.save(s.saved, s.text);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(p.read("proj/h1.txt"), s.text);
        EXPECT_EQ(p.read("proj/h2.txt"), s.text);
        EXPECT_EQ(statOf(h1).st_ino, inode);
        EXPECT_EQ(statOf(h2).st_ino, inode);
        EXPECT_EQ(statOf(h1).st_nlink, 2u);
        EXPECT_EQ(statOf(h1).st_size, static_cast<off_t>(s.text.size()));
    }
}

// The in-place save of a linked file reserves its new size first: when the
// text cannot be written whole (here a file-size limit, as a full disk
// would), both names keep the old text whole.
TEST(SaveKeeps, LinkedFileThatCannotGrowKeepsItsOldText) {
    ProjApp p;
    const std::string old = numbered(30001, 'o');
    const std::string h1 = p.proj.write("h1.txt", old);
    ASSERT_EQ(::link(h1.c_str(), p.proj.at("h2.txt").c_str()), 0);
    HttpReply r;
    {
        FileSizeLimit limit(32768);
        ASSERT_TRUE(limit.ok());
        r = p.save("proj/h1.txt", numbered(40000, 'n'));
    }
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("could not write the file: the file is larger than the process may write"));
    EXPECT_TRUE(p.proj.read("h1.txt") == old);
    EXPECT_TRUE(p.proj.read("h2.txt") == old);
    EXPECT_EQ(statOf(h1).st_nlink, 2u);
}

// A file-size limit stops a write at an offset, however long the file
// already is: a save whose text reaches past the limit is refused before
// one byte of the old text is overwritten, by whichever way it goes (the
// temporary fails, then in place; a linked file goes in place at once). A
// text that ends at the limit or before it is saved.
TEST(SaveKeeps, AFileSizeLimitNeverCutsALongerFile) {
    constexpr rlim_t kLimit = 4096;
    struct Case {
        const char* name;
        bool linked;
        std::size_t newSize;
        bool saved;
    } cases[] = {
        {"a shorter text past the limit", false, 8000, false},
        {"a text as long as the file", false, 10000, false},
        {"a linked file, a shorter text past the limit", true, 8000, false},
        {"a text that ends at the limit", false, kLimit, true},
        {"a linked file, a text within the limit", true, 3000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProjApp p;
        const std::string old = numbered(10000, 'o');
        const std::string file = p.proj.write("long.txt", old);
        if (c.linked) {
            ASSERT_EQ(::link(file.c_str(), p.proj.at("other.txt").c_str()), 0);
        }
        const ino_t inode = statOf(file).st_ino;
        const std::string text = numbered(c.newSize, 'n');
        HttpReply r;
        {
            FileSizeLimit limit(kLimit);
            ASSERT_TRUE(limit.ok());
            r = p.save("proj/long.txt", text);
        }
        if (c.saved) {
            EXPECT_EQ(r.status, 200) << r.body;
            EXPECT_TRUE(kstest::readFile(file) == text);
        } else {
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(r.body, errorBody("could not write the file: the file is larger than the process may write"));
            const std::string now = kstest::readFile(file);
            EXPECT_TRUE(now == old) << now.size() << " bytes, " << (now.empty() ? '-' : now[0]) << " first";
        }
        if (c.linked) {
            EXPECT_EQ(statOf(file).st_ino, inode);
            EXPECT_TRUE(kstest::readFile(p.proj.at("other.txt")) == kstest::readFile(file));
        }
        EXPECT_EQ(kstest::shOut("ls -A '" + p.proj.path() + "' | grep -F .kstmp- || true"), "");
    }
}

// ---------------------------------------------------------------------------
// Extended attributes and the ACL

// The raw form of an access ACL: the owner rw, the user 4321 r, the group
// r, the mask r, others nothing.
std::string accessAcl() {
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    const Entry entries[] = {
        {0x01, 6, 0xFFFFFFFFu}, {0x02, 4, 4321}, {0x04, 4, 0xFFFFFFFFu}, {0x10, 4, 0xFFFFFFFFu}, {0x20, 0, 0xFFFFFFFFu},
    };
    std::string raw;
    const uint32_t version = 2;
    raw.append(reinterpret_cast<const char*>(&version), sizeof version);
    for (const Entry& e : entries) raw.append(reinterpret_cast<const char*>(&e), sizeof e);
    return raw;
}

std::string attribute(const std::string& path, const char* name) {
    char buf[4096];
    ssize_t n = ::getxattr(path.c_str(), name, buf, sizeof buf);
    return n < 0 ? std::string("<missing>") : std::string(buf, static_cast<std::size_t>(n));
}

TEST(SaveKeeps, ExtendedAttributesAndTheAclStay) {
    ProjApp p;
    const std::string file = p.proj.write("tagged.txt", "old");
    if (::setxattr(file.c_str(), "user.kestrova.origin", "from-the-web", 12, 0) != 0)
        GTEST_SKIP() << "this file system keeps no user attributes: " << std::strerror(errno);
    const std::string acl = accessAcl();
    const bool withAcl = ::setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
    const std::string aclBefore = attribute(file, "system.posix_acl_access");
    const mode_t modeBefore = statOf(file).st_mode & 07777;

    HttpReply r = p.save("proj/tagged.txt", "new");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(p.proj.read("tagged.txt"), "new");
    EXPECT_EQ(attribute(file, "user.kestrova.origin"), "from-the-web");
    EXPECT_EQ(statOf(file).st_mode & 07777, modeBefore);
    if (withAcl) {
        EXPECT_EQ(attribute(file, "system.posix_acl_access"), aclBefore);
    }
    // No temporary file is left beside it.
    EXPECT_EQ(kstest::shOut("ls -A '" + p.proj.path() + "'"), "tagged.txt\n");
}

// ---------------------------------------------------------------------------
// As another user than root

struct NobodyCase : ::testing::Test {
    kstest::TempDir dir;
    ksws::Workspace ws;
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
        ::chmod(dir.path().c_str(), 0755);
        ksindex::Root root;
        root.name = "proj";
        root.path = dir.path();
        ws.config.roots.push_back(root);
    }
    std::string own(const std::string& path, uid_t uid, mode_t mode) {
        EXPECT_EQ(::chown(path.c_str(), uid, uid), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }
    // Saves `text` as nobody through the workspace; the error number.
    int save(const std::string& rel, const std::string& text, rlim_t limit = 0) {
        const std::string abs = dir.at(rel);
        return saveAsNobody([&](int& err) { return ksws::writeFileAtomic(abs, text, false, &err); }, limit);
    }
};

// A file the user may not write is refused and stays as it was, whoever
// may add names to its folder.
TEST_F(NobodyCase, AFileTheUserMayNotWriteIsRefused) {
    own(dir.mkdir("mine"), kNobody, 0755);
    struct Case {
        const char* rel;
        uid_t owner;
        mode_t mode;
    } cases[] = {
        {"mine/readonly.txt", kNobody, 0444},   // the user's own read-only file
        {"mine/roots.txt", 0, 0644},            // root's file in the user's folder
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        const std::string file = own(dir.write(c.rel, "old"), c.owner, c.mode);
        const ino_t inode = statOf(file).st_ino;
        EXPECT_EQ(save(c.rel, "new"), EACCES);
        EXPECT_EQ(kstest::readFile(file), "old");
        EXPECT_EQ(statOf(file).st_ino, inode);
        EXPECT_EQ(statOf(file).st_uid, c.owner);
        EXPECT_EQ(statOf(file).st_mode & 07777, c.mode);
    }
    EXPECT_EQ(kstest::shOut("ls -A '" + dir.at("mine") + "'"), "readonly.txt\nroots.txt\n");
}

// Root's file that the user may write, in the user's own folder: a new
// file would be the user's, so the save is made in place and root still
// owns it.
TEST_F(NobodyCase, AnOwnerThatCannotBeKeptIsSavedInPlace) {
    own(dir.mkdir("mine"), kNobody, 0755);
    const std::string file = own(dir.write("mine/shared.txt", "old text"), 0, 0666);
    const ino_t inode = statOf(file).st_ino;
    EXPECT_EQ(save("mine/shared.txt", "new"), 0);
    EXPECT_EQ(kstest::readFile(file), "new");
    EXPECT_EQ(statOf(file).st_uid, 0u);
    EXPECT_EQ(statOf(file).st_gid, 0u);
    EXPECT_EQ(statOf(file).st_ino, inode);
    EXPECT_EQ(statOf(file).st_mode & 07777, 0666u);
}

// The user's file in root's folder (no temporary can be made beside it) is
// saved in place; when its new text cannot be written whole, the old one
// stays whole instead of being cut.
TEST_F(NobodyCase, AnInPlaceSaveThatRunsOutOfRoomKeepsTheOldText) {
    const std::string old = numbered(30001, 'o');
    const std::string file = own(dir.write("locked/mine.txt", old), kNobody, 0644);
    const ino_t inode = statOf(file).st_ino;

    EXPECT_EQ(save("locked/mine.txt", numbered(40000, 'n'), 32768), EFBIG);
    EXPECT_EQ(statOf(file).st_size, 30001);
    EXPECT_TRUE(kstest::readFile(file) == old);

    // Within the limit the same save succeeds, in place.
    const std::string shorter = numbered(20000, 's');
    EXPECT_EQ(save("locked/mine.txt", shorter, 32768), 0);
    EXPECT_TRUE(kstest::readFile(file) == shorter);
    EXPECT_EQ(statOf(file).st_ino, inode);
    EXPECT_EQ(kstest::shOut("ls -A '" + dir.at("locked") + "'"), "mine.txt\n");
}

}  // namespace

// ---------------------------------------------------------------------------
// Where no temporary can be used

// The names in `folder` that are save temporaries, one a line.
std::string temporariesIn(const std::string& folder) {
    return kstest::shOut("ls -A '" + folder + "' | grep -F .kstmp- || true");
}

// Saves `text` to proj/<rel> over HTTP and checks the outcome every save
// of a writable file must have: 200, the new text, no temporary beside it.
void expectSaved(ProjApp& p, const std::string& rel, const std::string& text) {
    SCOPED_TRACE(rel.size() > 80 ? "..." + rel.substr(rel.size() - 40) : rel);
    HttpReply r = p.save("proj/" + rel, text);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(kstest::readFile(p.proj.at(rel)) == text);
    EXPECT_EQ(temporariesIn(ksutil::dirName(p.proj.at(rel))), "");
}

// A save reads nothing of the folder beside its file, so that it costs the
// same beside 200,000 names as beside ten. The kernel reports every read of
// the folder's list of names (IN_ACCESS on the folder itself): none comes
// from a save, and a listing, which sweeps a dead writer's temporary, shows
// that such reads are seen.
TEST(SaveCost, ASaveNeverReadsItsFolder) {
    ProjApp p;
    p.proj.write("a.txt", "one");
    const std::string stale = ".a.txt" + ksutil::saveTempSuffix(kstest::deadPid(), 1, 0x18ab);
    p.proj.write(stale, "half a save");
    ASSERT_TRUE(kstest::eventually([&] { return !p.fx.app().index.scanning.load(); }));

    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(::inotify_add_watch(fd, p.proj.path().c_str(), IN_ACCESS | IN_ONLYDIR), 0);
    // The reads of the folder's names reported since the last call.
    auto folderReads = [fd] {
        int count = 0;
        alignas(struct inotify_event) char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
            for (char* at = buf; at < buf + n;) {
                const auto* e = reinterpret_cast<const struct inotify_event*>(at);
                if ((e->mask & IN_ACCESS) && (e->mask & IN_ISDIR) && e->len == 0) ++count;
                at += sizeof(struct inotify_event) + e->len;
            }
        }
        return count;
    };
    folderReads();
    for (const char* text : {"two", "three", "caf\xC3\xA9"}) {
        SCOPED_TRACE(text);
        ASSERT_EQ(p.save("proj/a.txt", text).status, 200);
        EXPECT_EQ(kstest::readFile(p.proj.at("a.txt")), text);
        EXPECT_EQ(folderReads(), 0) << "the save read the folder";
    }
    EXPECT_EQ(::access(p.proj.at(stale).c_str(), F_OK), 0);

    ASSERT_EQ(p.fx.get("/api/tree?path=proj").status, 200);
    EXPECT_GT(folderReads(), 0);
    EXPECT_NE(::access(p.proj.at(stale).c_str(), F_OK), 0) << "the listing left a dead writer's temporary";
    ::close(fd);
}

// A file that is a mount point cannot be renamed over (EBUSY): it is
// written in place, which also writes the file mounted there.
TEST(SaveInPlace, ABindMountedFile) {
    ProjApp p;
    kstest::TempDir outside;
    const std::string source = outside.write("source.txt", "the old text\n");
    const std::string file = p.proj.write("mounted.txt", "under the mount\n");
    ScopedMount bind(source, file, nullptr, MS_BIND);
    if (!bind.error.empty()) GTEST_SKIP() << "no bind mount here: " << bind.error;
    expectSaved(p, "mounted.txt", "the new text\n");
    EXPECT_EQ(kstest::readFile(source), "the new text\n");
}

// A folder with no inode left, or no room for a second copy of the file:
// the temporary cannot be made or written, the file itself can.
TEST(SaveInPlace, AFolderWithoutRoomForATemporary) {
    ProjApp p;
    const std::string full = p.proj.mkdir("full");
    // Room for the folder and a handful of files; 256 KiB in all.
    ScopedMount small("ks-save-test", full, "tmpfs", 0, "size=256k,nr_inodes=8,mode=0755");
    if (!small.error.empty()) GTEST_SKIP() << "no tmpfs mount here: " << small.error;

    const std::string half(150 * 1024, 'o');
    p.proj.write("full/big.txt", half);
    p.proj.write("full/small.txt", "old\n");
    // Use up the inodes that are left.
    for (int i = 0;; ++i) {
        int fd = ::open(p.proj.at("full/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            ASSERT_EQ(errno, ENOSPC);
            break;
        }
        ::close(fd);
        ASSERT_LT(i, 100);
    }
    expectSaved(p, "full/small.txt", "new\n");
    // Two copies of 150 KiB do not fit in 256 KiB; one does.
    ASSERT_EQ(::unlink(p.proj.at("full/f0").c_str()), 0);
    expectSaved(p, "full/big.txt", std::string(150 * 1024, 'n'));
}

// A path so long that the temporary's, some 46 bytes longer, passes
// PATH_MAX: the file is saved, and a new one made, under its own name.
TEST(SaveInPlace, APathNearPathMax) {
    ProjApp p;
    std::string rel = "deep";
    while (p.proj.at(rel).size() + 255 < PATH_MAX - 20) rel += "/" + std::string(250, 'd');
    rel += "/" + std::string(PATH_MAX - 20 - p.proj.at(rel).size() - 1, 'd');
    ASSERT_EQ(kstest::shOut("mkdir -p '" + p.proj.at(rel) + "' && echo ok"), "ok\n");
    const std::string existing = rel + "/old.txt", fresh = rel + "/new.txt";
    ASSERT_GE(p.proj.at(existing).size() + 46, size_t(PATH_MAX));
    ASSERT_LT(p.proj.at(existing).size(), size_t(PATH_MAX));
    p.proj.write(existing, "old\n");
    expectSaved(p, existing, "saved\n");
    expectSaved(p, fresh, "made\n");
}

// A folder that takes new names but lets none go (append-only): a
// temporary made there could never be renamed or removed, so none is made.
TEST(SaveInPlace, AnAppendOnlyFolder) {
    ProjApp p;
    const std::string folder = p.proj.mkdir("log");
    p.proj.write("log/a.txt", "old\n");
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        ::close(fd);
        GTEST_SKIP() << "this file system keeps no file flags: " << std::strerror(errno);
    }
    const int before = flags;
    flags |= FS_APPEND_FL;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
        ::close(fd);
        GTEST_SKIP() << "no append-only folders here: " << std::strerror(errno);
    }
    struct Undo {
        int fd, flags;
        ~Undo() {
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            ::close(fd);
        }
    } undo{fd, before};

    expectSaved(p, "log/a.txt", "new and longer\n");
    expectSaved(p, "log/b.txt", "made\n");
}
