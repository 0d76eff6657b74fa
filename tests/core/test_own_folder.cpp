// The one checked way to a folder of the program's own: every folder from
// the user's base down is checked (the user's, a real folder, not writable
// by others), missing ones are made 0700, the program's own are closed, and
// what fails is never used nor changed; and the file operations that stay
// inside a checked folder.
#include "own_folder.h"

#include "fixture.h"
#include "other_account.h"
#include "temp_home.h"
#include "util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using ksutil::FolderWay;

std::string modeOf(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    char text[32];
    std::snprintf(text, sizeof text, "%s %04o", S_ISLNK(st.st_mode) ? "link" : S_ISDIR(st.st_mode) ? "folder" : "file",
                  unsigned(st.st_mode & 07777));
    return text;
}

void toOther(const std::string& path) {
    ASSERT_EQ(::lchown(path.c_str(), kstest::kOtherUid, kstest::kOtherGid), 0) << path;
}

// An access list as setfacl would write it: the owner's, the owning
// group's and the others' entries from `mode`, the named entries given, and
// the mask.
struct AclEntry {
    uint16_t tag;  // 2 a named user, 8 a named group
    uint16_t perm;
    uint32_t id;
};
bool setAccessList(const std::string& path, mode_t mode, const std::vector<AclEntry>& named, uint16_t mask) {
    std::string data;
    auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) data += char((v >> (8 * i)) & 0xff);
    };
    auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
        put(tag, 2);
        put(perm, 2);
        put(id, 4);
    };
    put(2, 4);
    entry(0x01, (mode >> 6) & 7, UINT32_MAX);
    for (const AclEntry& e : named)
        if (e.tag == 2) entry(e.tag, e.perm, e.id);
    entry(0x04, (mode >> 3) & 7, UINT32_MAX);
    for (const AclEntry& e : named)
        if (e.tag == 8) entry(e.tag, e.perm, e.id);
    entry(0x10, mask, UINT32_MAX);
    entry(0x20, mode & 7, UINT32_MAX);
    return ::setxattr(path.c_str(), "system.posix_acl_access", data.data(), data.size(), 0) == 0;
}

// `text` with each "TEST" the test's folder.
std::string withTestFolder(std::string text, const kstest::TempDir& t) {
    for (size_t at = text.find("TEST"); at != std::string::npos; at = text.find("TEST", at + t.path().size()))
        text.replace(at, 4, t.path());
    return text;
}

// What `find` prints below the test's folder, one sorted line for each.
std::string found(const kstest::TempDir& t, const std::string& what) {
    return kstest::shOut("cd " + ksproc::quote(t.path()) + " && find . " + what + " | sort");
}

// The folder open at `fd` is the one at `path` (links followed).
bool sameFolder(int fd, const std::string& path) {
    struct stat a, b;
    return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The ways to each place whose XDG variable names `base`.
struct PlaceCase {
    ksutil::Place place;
    const char* variable;
};
const PlaceCase kPlaces[] = {{ksutil::Place::Config, "XDG_CONFIG_HOME"},
                             {ksutil::Place::Data, "XDG_DATA_HOME"},
                             {ksutil::Place::Cache, "XDG_CACHE_HOME"},
                             {ksutil::Place::Runtime, "XDG_RUNTIME_DIR"}};

}  // namespace

TEST(OwnFolder, MissingFoldersAreMadePrivateAndOnlyTheProgramsAreClosed) {
    kstest::TempDir t;
    // The home as useradd makes it, with ~/.local there already, open to all
    // who may enter; ~/.local/share, kestrova and below are missing, but for
    // a kestrova an earlier version left open.
    t.mkdir("home/.local");
    ASSERT_EQ(::chmod(t.at("home").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(t.at("home/.local").c_str(), 0755), 0);
    const ksutil::OwnFolder first = ksutil::openOwnFolder(FolderWay{t.at("home"), {".local", "share"}, {"kestrova"}});
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(::chmod(t.at("home/.local/share/kestrova").c_str(), 0755), 0);
    const ksutil::OwnFolder f =
        ksutil::openOwnFolder(FolderWay{t.at("home"), {".local", "share"}, {"kestrova", "webview"}});
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f.path(), t.at("home/.local/share/kestrova/webview"));
    EXPECT_EQ(modeOf(t.at("home")), "folder 0755");
    EXPECT_EQ(modeOf(t.at("home/.local")), "folder 0755");
    EXPECT_EQ(modeOf(t.at("home/.local/share")), "folder 0700");
    EXPECT_EQ(modeOf(t.at("home/.local/share/kestrova")), "folder 0700");
    EXPECT_EQ(modeOf(t.at("home/.local/share/kestrova/webview")), "folder 0700");
    // A base that is missing is made too, with its parents.
    const ksutil::OwnFolder made = ksutil::openOwnFolder(FolderWay{t.at("new/cache"), {}, {"kestrova"}});
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(modeOf(t.at("new/cache")), "folder 0700");
    // Without `create` nothing is made.
    EXPECT_FALSE(ksutil::openOwnFolder(FolderWay{t.at("none"), {}, {"kestrova"}}, false));
    EXPECT_FALSE(t.exists("none"));
    EXPECT_FALSE(f.sub("missing", false));
    EXPECT_FALSE(t.exists("home/.local/share/kestrova/webview/missing"));
}

// Each folder on the way that another account made or may write, or a link
// another account made, refuses the whole way, saying which and why; nothing
// on it is changed and nothing is made past it.
TEST(OwnFolder, AWayThatAnotherAccountCouldChangeIsRefused) {
    if (!kstest::canActAsOtherAccount()) GTEST_SKIP() << "needs the rights to act as another account";
    struct Case {
        const char* name;
        std::function<void(kstest::TempDir&)> setUp;
        const char* failing;  // the folder named in the error, below the test's folder
        const char* reason;
    };
    const Case cases[] = {
        {"a shared base open to all", [](kstest::TempDir& t) { ::chmod(t.at("base").c_str(), 01777); }, "base",
         "others may write to it"},
        {"a base a group of others may write",
         [](kstest::TempDir& t) {
             ASSERT_EQ(::chown(t.at("base").c_str(), -1, kstest::kOtherGid), 0);
             ::chmod(t.at("base").c_str(), 0770);
         },
         "base", "others may write to it"},
        {"a base of another account", [](kstest::TempDir& t) { toOther(t.at("base")); }, "base",
         "it belongs to another account"},
        {"a folder of the user's that others may write",
         [](kstest::TempDir& t) { ::chmod(t.at("base/user").c_str(), 0777); }, "base/user", "others may write to it"},
        {"kestrova made by another account, open to all",
         [](kstest::TempDir& t) {
             toOther(t.at("base/user/kestrova"));
             ::chmod(t.at("base/user/kestrova").c_str(), 0777);
         },
         "base/user/kestrova", "it belongs to another account"},
        {"kestrova a link of another account's to a folder of the user's",
         [](kstest::TempDir& t) {
             ::rename(t.at("base/user/kestrova").c_str(), t.at("real").c_str());
             ::symlink(t.at("real").c_str(), t.at("base/user/kestrova").c_str());
             toOther(t.at("base/user/kestrova"));
         },
         "base/user/kestrova", "it is another account's link to TEST/real"},
        {"the last folder a file", [](kstest::TempDir& t) { t.write("base/user/kestrova/last", "x"); },
         "base/user/kestrova/last", "it is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kstest::TempDir t;
        t.mkdir("base/user/kestrova");
        ::chmod(t.at("base/user/kestrova").c_str(), 0700);
        c.setUp(t);
        if (::testing::Test::HasFatalFailure()) return;
        const std::string before = found(t, "-printf '%p %m %u\\n'");
        const ksutil::OwnFolder f = ksutil::openOwnFolder(FolderWay{t.at("base"), {"user"}, {"kestrova", "last", "more"}});
        EXPECT_FALSE(f);
        EXPECT_EQ(f.fd(), -1);
        EXPECT_EQ(f.error(), t.at(c.failing) + ": " + withTestFolder(c.reason, t));
        EXPECT_EQ(found(t, "-printf '%p %m %u\\n'"), before);
    }
}

// The home folder may be a link that the system or the user made, never
// one that another account made.
TEST(OwnFolder, AHomeThatIsALinkOnlyWhenNoOtherAccountMadeIt) {
    if (!kstest::canActAsOtherAccount()) GTEST_SKIP() << "needs the rights to act as another account";
    kstest::TempDir t;
    t.mkdir("real");
    ASSERT_EQ(::symlink(t.at("real").c_str(), t.at("home").c_str()), 0);
    const ksutil::OwnFolder f = ksutil::openOwnFolder(FolderWay{t.at("home"), {".cache"}, {"kestrova"}});
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(modeOf(t.at("real/.cache/kestrova")), "folder 0700");
    toOther(t.at("home"));
    const ksutil::OwnFolder planted = ksutil::openOwnFolder(FolderWay{t.at("home"), {".cache"}, {"kestrova"}});
    EXPECT_EQ(planted.error(), t.at("home") + ": it is another account's link to " + t.at("real"));
    EXPECT_TRUE(planted.refused());
    // The way to where the link leads is checked as well.
    ASSERT_EQ(::lchown(t.at("home").c_str(), ::geteuid(), ::getegid()), 0);
    t.mkdir("theirs");
    ASSERT_EQ(::rename(t.at("real").c_str(), t.at("theirs/real").c_str()), 0);
    ASSERT_EQ(::unlink(t.at("home").c_str()), 0);
    ASSERT_EQ(::symlink("theirs/real", t.at("home").c_str()), 0);
    EXPECT_TRUE(ksutil::openOwnFolder(FolderWay{t.at("home"), {".cache"}, {"kestrova"}}));
    toOther(t.at("theirs"));
    EXPECT_EQ(ksutil::openOwnFolder(FolderWay{t.at("home"), {".cache"}, {"kestrova"}}).error(),
              t.at("theirs") + ": it belongs to another account (" + t.at("home") + " is a link to " +
                  t.at("theirs/real") + ")");
}

// A link of the user's (or root's) at any level is followed when it stands
// in a folder that passed and the whole way to where it leads passes too: a
// base named by an XDG variable, the user's ~/.config kept in a dotfiles
// folder (as GNU Stow links it), the program's own folder, a chain of links,
// ".." in a link taken as the system takes it. The folder held open is the
// one the links lead to, missing ones there are made 0700, and the links
// stay as they are.
TEST(OwnFolder, ALinkOfTheUsersIsFollowedAtEveryLevel) {
    struct Case {
        const char* name;
        std::function<void(kstest::TempDir&)> setUp;  // makes base/user/kestrova lead to `real`
        const char* real;                             // where base/user/kestrova/more is made
    };
    auto link = [](kstest::TempDir& t, const std::string& text, const std::string& at) {
        ASSERT_EQ(::symlink(text.c_str(), t.at(at).c_str()), 0) << at;
    };
    const Case cases[] = {
        {"the base, an absolute link",
         [&](kstest::TempDir& t) {
             t.mkdir("elsewhere/base");
             link(t, t.at("elsewhere/base"), "base");
         },
         "elsewhere/base/user/kestrova"},
        {"the user's folder, a relative link into a dotfiles folder",
         [&](kstest::TempDir& t) {
             t.mkdir("base/dotfiles/user");
             link(t, "dotfiles/user", "base/user");
         },
         "base/dotfiles/user/kestrova"},
        {"the user's folder, a link through a linked folder and back up",
         [&](kstest::TempDir& t) {
             // ".." of the linked folder is the folder the link leads to's
             // parent ("far"), not "base".
             t.mkdir("far/stow/pkg");
             t.mkdir("far/user");
             t.mkdir("base");
             link(t, t.at("far/stow/pkg"), "base/pkg");
             link(t, "pkg/../../user", "base/user");
         },
         "far/user/kestrova"},
        {"the program's folder",
         [&](kstest::TempDir& t) {
             t.mkdir("base/user");
             t.mkdir("own");
             ::chmod(t.at("own").c_str(), 0755);
             link(t, t.at("own"), "base/user/kestrova");
         },
         "own"},
        {"a chain of links, one missing at its end",
         [&](kstest::TempDir& t) {
             t.mkdir("base");
             link(t, "second", "base/user");
             link(t, t.at("made/here"), "base/second");
         },
         "made/here/kestrova"},
        {"a link in a sticky folder open to all",
         [&](kstest::TempDir& t) {
             t.mkdir("sticky/target");
             ::chmod(t.at("sticky").c_str(), 01777);
             t.mkdir("base");
             link(t, t.at("sticky/target"), "sticky/user");
             link(t, t.at("sticky/user"), "base/user");
         },
         "sticky/target/kestrova"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kstest::TempDir t;
        c.setUp(t);
        if (::testing::Test::HasFatalFailure()) return;
        const std::string links = found(t, "-type l -printf '%p %l\\n'");
        const ksutil::OwnFolder f = ksutil::openOwnFolder(FolderWay{t.at("base"), {"user"}, {"kestrova", "more"}});
        ASSERT_TRUE(f) << f.error();
        EXPECT_EQ(f.path(), t.at("base/user/kestrova/more"));
        EXPECT_TRUE(sameFolder(f.fd(), t.at(std::string(c.real) + "/more")));
        EXPECT_EQ(modeOf(t.at(std::string(c.real) + "/more")), "folder 0700");
        // The program's folder is closed, wherever it is.
        EXPECT_EQ(modeOf(t.at(c.real)), "folder 0700");
        EXPECT_EQ(found(t, "-type l -printf '%p %l\\n'"), links);
    }
}

// A link is refused when another account made it, or when another account
// could change the way to where it leads or the folder there; a link that
// loops is refused too. The refusal names the folder that failed, the link
// and where it leads; nothing is made or changed anywhere.
TEST(OwnFolder, ALinkIsRefusedWhenAnotherAccountCouldChangeIt) {
    if (!kstest::canActAsOtherAccount()) GTEST_SKIP() << "needs the rights to act as another account";
    struct Case {
        const char* name;
        std::function<void(kstest::TempDir&)> setUp;
        const char* error;  // TEST: the test's folder
        bool refused;
    };
    const Case cases[] = {
        {"the base, a link of another account's",
         [](kstest::TempDir& t) {
             t.mkdir("real/user");
             ::symlink(t.at("real").c_str(), t.at("base").c_str());
             toOther(t.at("base"));
         },
         "TEST/base: it is another account's link to TEST/real", true},
        {"the user's folder, a link of another account's",
         [](kstest::TempDir& t) {
             t.mkdir("base/real");
             ::symlink("real", t.at("base/user").c_str());
             toOther(t.at("base/user"));
         },
         "TEST/base/user: it is another account's link to TEST/base/real", true},
        {"a link of the user's into a folder others may write",
         [](kstest::TempDir& t) {
             t.mkdir("base");
             t.mkdir("open/user");
             ::chmod(t.at("open").c_str(), 0777);
             ::symlink(t.at("open/user").c_str(), t.at("base/user").c_str());
         },
         "TEST/open: others may write to it (TEST/base/user is a link to TEST/open/user)", true},
        {"a link of the user's to a folder of another account's",
         [](kstest::TempDir& t) {
             t.mkdir("base");
             t.mkdir("theirs");
             toOther(t.at("theirs"));
             ::symlink("../theirs", t.at("base/user").c_str());
         },
         "TEST/theirs: it belongs to another account (TEST/base/user is a link to TEST/theirs)", true},
        {"a link of the user's to a folder others may write",
         [](kstest::TempDir& t) {
             t.mkdir("base");
             t.mkdir("open");
             ::chmod(t.at("open").c_str(), 0777);
             ::symlink(t.at("open").c_str(), t.at("base/user").c_str());
         },
         "TEST/open: others may write to it (TEST/base/user is a link to TEST/open)", true},
        {"a link of the user's to a link of another account's",
         [](kstest::TempDir& t) {
             t.mkdir("base");
             t.mkdir("real");
             ::symlink(t.at("real").c_str(), t.at("planted").c_str());
             toOther(t.at("planted"));
             ::symlink(t.at("planted").c_str(), t.at("base/user").c_str());
         },
         "TEST/planted: it is another account's link to TEST/real (TEST/base/user is a link to TEST/planted)", true},
        {"a link that leads to itself",
         [](kstest::TempDir& t) {
             t.mkdir("base");
             ::symlink("user", t.at("base/user").c_str());
         },
         "TEST/base/user: Too many levels of symbolic links (TEST/base/user is a link to TEST/base/user)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kstest::TempDir t;
        c.setUp(t);
        const std::string before = found(t, "-printf '%p %m %u %l\\n'");
        const ksutil::OwnFolder f = ksutil::openOwnFolder(FolderWay{t.at("base"), {"user"}, {"kestrova", "more"}});
        EXPECT_FALSE(f);
        EXPECT_EQ(f.fd(), -1);
        EXPECT_EQ(f.error(), withTestFolder(c.error, t));
        EXPECT_EQ(f.refused(), c.refused);
        EXPECT_EQ(found(t, "-printf '%p %m %u %l\\n'"), before);
    }
}

// A ".." in the base after a link goes up from where the link led, as the
// system takes it, not back to the folder the link stands in: the folder
// checked, held and named by its real path is the one the system reaches;
// nothing is made where the way never goes.
TEST(OwnFolder, DotDotAfterALinkIsTakenAsTheSystemTakesIt) {
    if (!kstest::canActAsOtherAccount()) GTEST_SKIP() << "needs the rights to act as another account";
    struct Case {
        const char* name;
        bool theirs;        // the link leads into another account's folder
        const char* error;  // TEST: the test's folder; "" when it is used
    };
    const Case cases[] = {
        {"into a folder of the user's", false, ""},
        {"into another account's folder", true,
         "TEST/far: it belongs to another account (TEST/home/lnk is a link to TEST/far/d)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kstest::TempDir t;
        t.mkdir("far/d");
        t.mkdir("far/cfg");
        t.mkdir("home");
        ASSERT_EQ(::symlink(t.at("far/d").c_str(), t.at("home/lnk").c_str()), 0);
        if (c.theirs) {
            ASSERT_EQ(kstest::sh("chown -R 54321:54321 " + ksproc::quote(t.at("far"))), 0);
        }
        const ksutil::OwnFolder f = ksutil::openOwnFolder(FolderWay{t.at("home/lnk/../cfg"), {}, {"kestrova"}});
        EXPECT_FALSE(ksutil::dirExists(t.at("home/cfg"))) << "made where the way never goes";
        if (*c.error) {
            EXPECT_FALSE(f);
            EXPECT_EQ(f.error(), withTestFolder(c.error, t));
            EXPECT_TRUE(f.refused());
            EXPECT_FALSE(ksutil::dirExists(t.at("far/cfg/kestrova")));
            continue;
        }
        ASSERT_TRUE(f) << f.error();
        EXPECT_TRUE(sameFolder(f.fd(), t.at("far/cfg/kestrova")));
        EXPECT_EQ(f.path(), t.at("home/lnk/../cfg/kestrova"));
        EXPECT_EQ(f.real(), t.at("far/cfg/kestrova"));
    }
}

// What the program does inside a folder reached through a link goes through
// the folder the link led to when it was checked: a link the user points
// elsewhere afterwards changes nothing of it.
TEST(OwnFolder, AFolderReachedThroughALinkStaysTheOneChecked) {
    kstest::TempDir t;
    t.mkdir("home/dotfiles/config");
    t.mkdir("other");
    ASSERT_EQ(::symlink("dotfiles/config", t.at("home/.config").c_str()), 0);
    const ksutil::OwnFolder f = ksutil::openOwnFolder(FolderWay{t.at("home"), {".config"}, {"kestrova"}});
    ASSERT_TRUE(f) << f.error();
    ASSERT_EQ(::unlink(t.at("home/.config").c_str()), 0);
    ASSERT_EQ(::symlink(t.at("other").c_str(), t.at("home/.config").c_str()), 0);
    ASSERT_TRUE(ksutil::replaceFileAt(f.fd(), "settings.json", "{}", 0600));
    EXPECT_TRUE(f.sub("webview"));
    EXPECT_EQ(kstest::shOut("cd " + ksproc::quote(t.path()) + " && find home other | sort"),
              "home\nhome/.config\nhome/dotfiles\nhome/dotfiles/config\nhome/dotfiles/config/kestrova\n"
              "home/dotfiles/config/kestrova/settings.json\nhome/dotfiles/config/kestrova/webview\nother\n");
}

// The places: an XDG value only when it is an absolute path, else the home
// folder's default; the runtime place has no default.
TEST(OwnFolder, PlacesIgnoreRelativeValues) {
    kstest::TempDir t;
    kstest::EnvGuard env;
    env.set("HOME", t.at("home"));
    struct Case {
        ksutil::Place place;
        const char* variable;
        const char* value;  // null: unset
        std::string path;
    } cases[] = {
        {ksutil::Place::Config, "XDG_CONFIG_HOME", "/cfg", "/cfg/kestrova"},
        {ksutil::Place::Config, "XDG_CONFIG_HOME", "rel", t.at("home/.config/kestrova")},
        {ksutil::Place::Data, "XDG_DATA_HOME", nullptr, t.at("home/.local/share/kestrova")},
        {ksutil::Place::Data, "XDG_DATA_HOME", "./data", t.at("home/.local/share/kestrova")},
        {ksutil::Place::Cache, "XDG_CACHE_HOME", "", t.at("home/.cache/kestrova")},
        {ksutil::Place::Cache, "XDG_CACHE_HOME", "/c/", "/c/kestrova"},
        {ksutil::Place::Runtime, "XDG_RUNTIME_DIR", "/run/user/7", "/run/user/7/kestrova"},
        {ksutil::Place::Runtime, "XDG_RUNTIME_DIR", "relrt", ""},
        {ksutil::Place::Runtime, "XDG_RUNTIME_DIR", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + (c.value ? c.value : "(unset)"));
        kstest::EnvGuard value(c.variable, c.value);
        EXPECT_EQ(ksutil::ownFolderPath(c.place), c.path);
    }
    kstest::EnvGuard relative("XDG_RUNTIME_DIR", "relrt");
    EXPECT_EQ(ksutil::ownFolder(ksutil::Place::Runtime).error(), "XDG_RUNTIME_DIR names no folder");
    EXPECT_NE(::access("relrt", F_OK), 0);
}

// Inside a checked folder: a file replaced whole never writes through a
// link that stands at its name, and a folder removed with its files never
// removes through a link what the link names.
TEST(OwnFolder, InsideNoLinkIsFollowed) {
    kstest::TempDir t;
    const ksutil::OwnFolder f = ksutil::openOwnFolder(FolderWay{t.path(), {}, {"own"}});
    ASSERT_TRUE(f) << f.error();
    const std::string project = t.write("project/notes.md", "mine\n");
    t.write("project/a.txt", "a\n");
    ASSERT_EQ(::symlink(project.c_str(), t.at("own/file").c_str()), 0);
    ASSERT_EQ(::symlink(t.at("project").c_str(), t.at("own/copy").c_str()), 0);

    ASSERT_TRUE(ksutil::replaceFileAt(f.fd(), "file", "ours", 0600));
    EXPECT_EQ(modeOf(t.at("own/file")), "file 0600");
    EXPECT_EQ(t.read("own/file"), "ours");
    EXPECT_TRUE(ksutil::removeFolderOfFilesAt(f.fd(), "copy"));
    EXPECT_EQ(modeOf(t.at("own/copy")), "missing");
    EXPECT_EQ(kstest::shOut("cd " + ksproc::quote(t.at("project")) + " && ls -A && cat notes.md"), "a.txt\nnotes.md\nmine\n");

    // A folder of files goes whole; one holding a folder keeps it.
    const std::string name = ksutil::makeUniqueFolderAt(f.fd(), "diff-");
    ASSERT_EQ(name.size(), 11u);
    EXPECT_EQ(modeOf(t.at("own/" + name)), "folder 0700");
    t.write("own/" + name + "/index", "x");
    t.write("own/" + name + "/lock", "x");
    EXPECT_TRUE(ksutil::removeFolderOfFilesAt(f.fd(), name));
    EXPECT_FALSE(t.exists("own/" + name));
    t.write("own/kept/inner/x", "x");
    t.write("own/kept/y", "y");
    EXPECT_FALSE(ksutil::removeFolderOfFilesAt(f.fd(), "kept"));
    EXPECT_EQ(kstest::shOut("cd " + ksproc::quote(t.at("own/kept")) + " && find . | sort"), ".\n./inner\n./inner/x\n");
}

// Above the XDG folder (the user's own 0700 folder in each case) every
// folder up to "/" is checked too: one that another account owns or may
// write to could rename the checked folder away and put its own in its
// place. A sticky folder (as /tmp, where the tests run) is fine; a link on
// the way only when another account could not have made or changed it.
TEST(OwnFolder, TheWholeWayFromTheRootIsChecked) {
    if (!kstest::canActAsOtherAccount()) GTEST_SKIP() << "needs the rights to act as another account";
    struct Case {
        const char* name;
        std::function<void(kstest::TempDir&)> setUp;
        const char* xdg;      // the XDG folder, below the test's folder
        const char* failing;  // "": the way is fine
        const char* reason;
    };
    const Case cases[] = {
        {"a parent of another account's", [](kstest::TempDir& t) { toOther(t.at("up")); }, "up/xdg", "up",
         "it belongs to another account"},
        {"a parent others may write", [](kstest::TempDir& t) { ::chmod(t.at("up").c_str(), 0777); }, "up/xdg", "up",
         "others may write to it"},
        {"a grandparent a group of others may write",
         [](kstest::TempDir& t) {
             ASSERT_EQ(::chown(t.at("up").c_str(), -1, kstest::kOtherGid), 0);
             ::chmod(t.at("up").c_str(), 0770);
             ::rename(t.at("up/xdg").c_str(), t.at("up/mid").c_str());
             ::mkdir(t.at("up/mid").c_str(), 0700);
         },
         "up/mid/xdg", "up", "others may write to it"},
        {"a sticky parent open to all", [](kstest::TempDir& t) { ::chmod(t.at("up").c_str(), 01777); }, "up/xdg", "",
         ""},
        {"a link of another account's on the way",
         [](kstest::TempDir& t) {
             ::symlink(t.at("up").c_str(), t.at("via").c_str());
             toOther(t.at("via"));
         },
         "via/xdg", "via", "it is another account's link to TEST/up"},
        {"a link of the user's on the way, to a parent of another account's",
         [](kstest::TempDir& t) {
             ::symlink(t.at("up").c_str(), t.at("via").c_str());
             toOther(t.at("up"));
         },
         "via/xdg", "up", "it belongs to another account (TEST/via is a link to TEST/up)"},
        {"a link of the user's on the way, in a folder others may write",
         [](kstest::TempDir& t) {
             ::mkdir(t.at("open").c_str(), 0777);
             ::chmod(t.at("open").c_str(), 0777);
             ::symlink(t.at("up").c_str(), t.at("open/via").c_str());
         },
         "open/via/xdg", "open", "others may write to it"},
        {"a link of the user's on the way, to a good folder",
         [](kstest::TempDir& t) { ::symlink("up", t.at("via").c_str()); }, "via/xdg", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const PlaceCase& p : kPlaces) {
            SCOPED_TRACE(p.variable);
            kstest::TempDir t;
            t.mkdir("up/xdg");
            ASSERT_EQ(::chmod(t.at("up/xdg").c_str(), 0700), 0);
            c.setUp(t);
            if (::testing::Test::HasFatalFailure()) return;
            kstest::EnvGuard env(p.variable, t.at(c.xdg).c_str());
            const ksutil::OwnFolder f = ksutil::ownFolder(p.place, {"more"});
            if (*c.failing == 0) {
                EXPECT_TRUE(f) << f.error();
                EXPECT_EQ(f.path(), t.at(c.xdg) + "/kestrova/more");
                continue;
            }
            EXPECT_FALSE(f);
            EXPECT_EQ(f.error(), t.at(c.failing) + ": " + withTestFolder(c.reason, t));
            EXPECT_TRUE(f.refused());
            EXPECT_EQ(kstest::shOut("find " + ksproc::quote(t.path()) + " -name kestrova"), "");
        }
    }
}

// A folder whose group bits allow writing may show an access list's mask:
// an entry of that list that lets another account or a group of others
// write refuses it, as the group bits would.
TEST(OwnFolder, AnAccessListThatLetsOthersWriteRefuses) {
    if (!kstest::canActAsOtherAccount()) GTEST_SKIP() << "needs the rights to act as another account";
    struct Case {
        const char* name;
        std::vector<AclEntry> named;
        uint16_t mask;
        bool refused;
    };
    const Case cases[] = {
        {"another account may write", {{2, 7, kstest::kOtherUid}}, 7, true},
        {"a group of others may write", {{8, 7, kstest::kOtherGid}}, 7, true},
        {"another account may only read", {{2, 5, kstest::kOtherUid}}, 7, false},
        {"the mask takes writing away", {{2, 7, kstest::kOtherUid}}, 5, false},
        {"the user may write", {{2, 7, ::geteuid()}}, 7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kstest::TempDir t;
        const std::string home = t.mkdir("home");
        ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
        if (!setAccessList(home, 0755, c.named, c.mask)) GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
        const ksutil::OwnFolder f = ksutil::openOwnFolder(FolderWay{home, {".cache"}, {"kestrova"}});
        if (c.refused) {
            EXPECT_EQ(f.error(), home + ": others may write to it");
            EXPECT_FALSE(t.exists("home/.cache"));
        } else {
            EXPECT_TRUE(f) << f.error();
        }
    }
    // Above the base as well.
    kstest::TempDir t;
    const std::string up = t.mkdir("up");
    t.mkdir("up/xdg");
    ASSERT_TRUE(setAccessList(up, 0755, {{2, 7, kstest::kOtherUid}}, 7));
    EXPECT_EQ(ksutil::openOwnFolder(FolderWay{t.at("up/xdg"), {}, {"kestrova"}}).error(),
              up + ": others may write to it");
}

namespace {

// The group list as the program reads it, replaced for this process alone
// (a mount namespace of its own): nothing on the machine changes.
class GroupList {
public:
    GroupList() {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            error_ = std::strerror(errno);
            return;
        }
        original_ = kstest::readFile("/etc/group");
        file_ = dir_.write("group", original_);
        if (::mount(file_.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) error_ = std::strerror(errno);
        else mounted_ = true;
    }
    ~GroupList() {
        if (mounted_) ::umount2("/etc/group", MNT_DETACH);
    }
    const std::string& error() const { return error_; }
    // The system's groups and these lines after them, written in place.
    void set(const std::string& lines) {
        std::ofstream out(file_, std::ios::trunc);
        out << original_ << lines;
    }

private:
    kstest::TempDir dir_;
    std::string original_, file_, error_;
    bool mounted_ = false;
};

}  // namespace

// A group-writable folder passes while its group is the user's alone, in
// every entry the group list has for that id, and the answer is asked
// afresh at each check: a member added while the program runs counts.
TEST(OwnFolder, AGroupIsTheUsersAloneOnlyInEveryEntryAndAtEachCheck) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the rights to change the group list";
    GroupList groups;
    if (!groups.error().empty()) GTEST_SKIP() << "no private group list: " << groups.error();
    const passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    const std::string myName = me->pw_name;
    const gid_t gained = 54400, doubled = 54401;
    kstest::TempDir t;
    const std::string a = t.mkdir("a"), b = t.mkdir("b");
    ASSERT_EQ(::chown(a.c_str(), -1, gained), 0);
    ASSERT_EQ(::chown(b.c_str(), -1, doubled), 0);
    ASSERT_EQ(::chmod(a.c_str(), 0770), 0);
    ASSERT_EQ(::chmod(b.c_str(), 0770), 0);
    auto check = [](const std::string& base) { return ksutil::openOwnFolder(FolderWay{base, {}, {"kestrova"}}); };

    groups.set("ks-gained:x:54400:" + myName + "\nks-doubled:x:54401:" + myName + "\n");
    EXPECT_TRUE(check(a)) << check(a).error();
    EXPECT_TRUE(check(b)) << check(b).error();

    groups.set("ks-gained:x:54400:" + myName + ",ks-other\nks-doubled:x:54401:" + myName +
               "\nks-second:x:54401:ks-other\n");
    EXPECT_EQ(check(a).error(), a + ": others may write to it");
    EXPECT_EQ(check(b).error(), b + ": others may write to it");
}

// A file the program keeps that is a link is judged as a link on the way
// is: followed when root or the user made it and the way to where it leads
// passes (a dotfiles folder, a read-only store, a chain through a sticky
// folder, ".." after a link as the system takes it); given by its real path,
// with the folder a link to nothing leads to made when asked. Refused when
// another account made it, or could change where it leads or what is
// there, naming the link and where it leads.
TEST(OwnFolder, AFileThatIsALinkIsJudgedAsALinkOnTheWayIs) {
    if (!kstest::canActAsOtherAccount()) GTEST_SKIP() << "needs the rights to act as another account";
    struct Case {
        const char* name;
        std::function<void(kstest::TempDir&)> setUp;  // what stands at own/kestrova.json
        const char* path;                             // TEST: the test's folder; "" when refused
        const char* error;
        bool refused;
    };
    auto link = [](kstest::TempDir& t, const std::string& text, const std::string& at) {
        ASSERT_EQ(::symlink(text.c_str(), t.at(at).c_str()), 0) << at;
    };
    const Case cases[] = {
        {"no link", [&](kstest::TempDir& t) { t.write("own/kestrova.json", "{}"); }, "TEST/own/kestrova.json", "",
         false},
        {"nothing yet", [&](kstest::TempDir&) {}, "TEST/own/kestrova.json", "", false},
        {"the user's link into a dotfiles folder",
         [&](kstest::TempDir& t) {
             t.write("dots/kestrova.json", "{}");
             link(t, "../dots/kestrova.json", "own/kestrova.json");
         },
         "TEST/dots/kestrova.json", "", false},
        {"a link into a read-only store, through a sticky folder",
         [&](kstest::TempDir& t) {
             t.write("store/files/kestrova.json", "{}");
             ::chmod(t.mkdir("sticky").c_str(), 01777);
             link(t, t.at("store/files/kestrova.json"), "sticky/hm_kestrova.json");
             link(t, t.at("sticky/hm_kestrova.json"), "own/kestrova.json");
             ::chmod(t.at("store/files/kestrova.json").c_str(), 0444);
             ::chmod(t.at("store/files").c_str(), 0555);
             ::chmod(t.at("store").c_str(), 0555);
         },
         "TEST/store/files/kestrova.json", "", false},
        {"a link to nothing yet, in a folder to be made",
         [&](kstest::TempDir& t) { link(t, t.at("dots/new/kestrova.json"), "own/kestrova.json"); },
         "TEST/dots/new/kestrova.json", "", false},
        {"a '..' after a link in the link",
         [&](kstest::TempDir& t) {
             t.write("far/kestrova.json", "{}");
             t.mkdir("far/stow");
             link(t, t.at("far/stow"), "own/pkg");
             link(t, "pkg/../kestrova.json", "own/kestrova.json");
         },
         "TEST/far/kestrova.json", "", false},
        {"another account's link",
         [&](kstest::TempDir& t) {
             t.write("dots/kestrova.json", "{}");
             link(t, t.at("dots/kestrova.json"), "own/kestrova.json");
             toOther(t.at("own/kestrova.json"));
         },
         "", "TEST/own/kestrova.json: it is another account's link to TEST/dots/kestrova.json", true},
        {"the user's link into another account's folder in a shared one",
         [&](kstest::TempDir& t) {
             ::chmod(t.mkdir("shared").c_str(), 01777);
             t.write("shared/v-dots/kestrova.json", "{}");
             ASSERT_EQ(kstest::sh("chown -R 54321:54321 " + ksproc::quote(t.at("shared/v-dots"))), 0);
             link(t, t.at("shared/v-dots/kestrova.json"), "own/kestrova.json");
         },
         "",
         "TEST/shared/v-dots: it belongs to another account (TEST/own/kestrova.json is a link to "
         "TEST/shared/v-dots/kestrova.json)",
         true},
        {"the user's link to another account's file in a sticky folder",
         [&](kstest::TempDir& t) {
             ::chmod(t.mkdir("shared").c_str(), 01777);
             toOther(t.write("shared/kestrova.json", "{}"));
             link(t, t.at("shared/kestrova.json"), "own/kestrova.json");
         },
         "",
         "TEST/shared/kestrova.json: it belongs to another account (TEST/own/kestrova.json is a link to "
         "TEST/shared/kestrova.json)",
         true},
        {"the user's link to a file others may write",
         [&](kstest::TempDir& t) {
             ::chmod(t.write("dots/kestrova.json", "{}").c_str(), 0666);
             link(t, t.at("dots/kestrova.json"), "own/kestrova.json");
         },
         "",
         "TEST/dots/kestrova.json: others may write to it (TEST/own/kestrova.json is a link to "
         "TEST/dots/kestrova.json)",
         true},
        {"the user's link into a folder others may write",
         [&](kstest::TempDir& t) {
             ::chmod(t.mkdir("open").c_str(), 0777);
             link(t, t.at("open/kestrova.json"), "own/kestrova.json");
         },
         "",
         "TEST/open: others may write to it (TEST/own/kestrova.json is a link to TEST/open/kestrova.json)", true},
        {"a link that leads to itself",
         [&](kstest::TempDir& t) { link(t, "kestrova.json", "own/kestrova.json"); }, "",
         "TEST/own/kestrova.json: Too many levels of symbolic links (TEST/own/kestrova.json is a link to "
         "TEST/own/kestrova.json)",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kstest::TempDir t;
        t.mkdir("own");
        c.setUp(t);
        if (::testing::Test::HasFatalFailure()) return;
        const ksutil::OwnFolder folder = ksutil::openOwnFolder(FolderWay{t.path(), {}, {"own"}});
        ASSERT_TRUE(folder) << folder.error();
        const ksutil::OwnFile f = ksutil::ownFile(folder, "kestrova.json", true);
        EXPECT_EQ(f.path, withTestFolder(c.path, t));
        EXPECT_EQ(f.error, withTestFolder(c.error, t));
        EXPECT_EQ(f.refused, c.refused);
        if (f) {
            EXPECT_TRUE(ksutil::dirExists(ksutil::dirName(f.path)));
        }
    }
}
