// Start-up: the command line, the folders, the session URL file, the port
// rule, and the real program's one-shot options and its refusal to run
// without a display.
#include "eventually.h"
#include "fixture.h"
#include "immutable.h"
#include "other_account.h"
#include "own_folder.h"
#include "private_files.h"
#include "proc.h"
#include "startup.h"
#include "temp_home.h"
#include "util.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <thread>

namespace {

struct ProgramRun {
    int code = -1;
    std::string out, err;
};

// Runs the built program (or `program`) without a display, with HOME and the
// XDG folders inside `home`, and the given arguments (each quoted); `before`
// is shell text run first in the same shell (limits, traps).
ProgramRun runProgram(const kstest::TempDir& home, const std::vector<std::string>& args, const std::string& env = "",
                      const std::string& before = "", const std::string& program = KS_PROGRAM) {
    std::string cmd = before + " env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + ksproc::quote(home.path()) +
                      " XDG_CONFIG_HOME=" + ksproc::quote(home.at("config")) +
                      " XDG_DATA_HOME=" + ksproc::quote(home.at("data")) +
                      " XDG_CACHE_HOME=" + ksproc::quote(home.at("cache")) + " " + env + " " +
                      ksproc::quote(program);
    for (const auto& a : args) cmd += " " + ksproc::quote(a);
    cmd += " >" + ksproc::quote(home.at("out.txt")) + " 2>" + ksproc::quote(home.at("err.txt"));
    ProgramRun r;
    r.code = kstest::sh(cmd);
    r.out = home.read("out.txt");
    r.err = home.read("err.txt");
    return r;
}

const char* kNoDisplay = "Kestrova needs a graphical session (no display was found).\n";

}  // namespace

TEST(CommandLine, ReadsArgumentsInOrder) {
    using A = CommandLine::Action;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        A action;
        std::vector<std::string> paths;
        bool reg, unreg, quiet;
    } cases[] = {
        {"nothing", {}, A::Run, {}, false, false, false},
        {"paths in order", {"b.txt", "/x/a", "dir"}, A::Run, {"b.txt", "/x/a", "dir"}, false, false, false},
        {"unknown options and empty args", {"-x", "", "--nope", "a"}, A::Run, {"a"}, false, false, false},
        {"shell options", {"--register-shell", "--unregister-shell", "--quiet"}, A::Run, {}, true, true, true},
        {"version ends the reading", {"--register-shell", "--version", "a"}, A::Version, {}, true, false, false},
        {"verify with two args", {"a", "--verify-manifest", "m", "s", "b"}, A::VerifyManifest, {"a"}, false, false,
         false},
        {"verify with one arg becomes a path", {"--verify-manifest", "m"}, A::Run, {"m"}, false, false, false},
        {"verify alone is ignored", {"--verify-manifest"}, A::Run, {}, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CommandLine cl = parseCommandLine(c.args);
        EXPECT_EQ(cl.action, c.action);
        EXPECT_EQ(cl.paths, c.paths);
        EXPECT_EQ(cl.registerShell, c.reg);
        EXPECT_EQ(cl.unregisterShell, c.unreg);
        EXPECT_EQ(cl.quiet, c.quiet);
    }
    CommandLine v = parseCommandLine({"--verify-manifest", "m.json", "m.sig"});
    EXPECT_EQ(v.manifestPath, "m.json");
    EXPECT_EQ(v.signaturePath, "m.sig");
}

TEST(CommandLine, RelativePathsAgainstTheBaseFolder) {
    std::vector<std::string> in = {"src/a.c", "../up/b", "/abs/c", "", "./d/../e"};
    EXPECT_EQ(resolvePaths(in, "/home/u/p"),
              (std::vector<std::string>{"/home/u/p/src/a.c", "/home/u/up/b", "/abs/c", "", "/home/u/p/e"}));
    EXPECT_EQ(resolvePaths(in, ""), in);

    {
        kstest::EnvGuard owd("OWD", "/home/u/p");
        EXPECT_EQ(startupBaseFolder(), "/home/u/p");
    }
    kstest::EnvGuard owd("OWD", "");
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    EXPECT_EQ(startupBaseFolder(), buf);
}

TEST(StartupFolders, FlatAndSubfolderLayouts) {
    kstest::TempDir t;
    t.mkdir("flat/web");
    t.mkdir("sub/bin");
    t.mkdir("sub/web");
    t.mkdir("bare/bin");
    kstest::EnvGuard config("XDG_CONFIG_HOME", "/cfg");
    kstest::EnvGuard runtime("XDG_RUNTIME_DIR", "/run/user/7");
    struct Case {
        std::string program;
        bool flat;
        std::string app, settings, session;
    } cases[] = {
        {t.at("flat"), true, t.at("flat"), "/cfg/kestrova", "/run/user/7/kestrova"},
        {t.at("sub/bin"), false, t.at("sub"), t.at("sub"), t.at("sub/bin")},
        // Without web beside the program the parent is taken, web or not.
        {t.at("bare/bin"), false, t.at("bare"), t.at("bare"), t.at("bare/bin")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        StartupFolders f = findStartupFolders(c.program);
        EXPECT_EQ(f.flat, c.flat);
        EXPECT_EQ(f.program, c.program);
        EXPECT_EQ(f.app, c.app);
        EXPECT_EQ(f.web, c.app + "/web");
        EXPECT_EQ(f.vendor, c.app + "/vendor");
        EXPECT_EQ(f.settings, c.settings);
        EXPECT_EQ(f.session, c.session);
    }

    // Fallbacks of the flat layout: a relative XDG_CONFIG_HOME is ignored,
    // and without a runtime folder the cache folder holds the session file.
    kstest::EnvGuard home("HOME", "/home/q");
    kstest::EnvGuard relConfig("XDG_CONFIG_HOME", "rel");
    kstest::EnvGuard noRuntime("XDG_RUNTIME_DIR", "");
    kstest::EnvGuard cache("XDG_CACHE_HOME", "/c");
    StartupFolders f = findStartupFolders(t.at("flat"));
    EXPECT_EQ(f.settings, "/home/q/.config/kestrova");
    EXPECT_EQ(f.session, "/c/kestrova");
}

namespace {

// A folder of the test's as the session folder, made when missing.
ksutil::OwnFolder folderAt(const std::string& path) { return ksutil::openOwnFolder({path, {}, {}}); }

}  // namespace

TEST(SessionUrl, ExactBytesWithOwnerOnlyMode) {
    kstest::TempDir t;
    const std::string url = "http://127.0.0.1:4242/?token=0123456789abcdef0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(writeSessionUrl(folderAt(t.at("new/kestrova")), url));
    struct stat st;
    ASSERT_EQ(::stat(t.at("new/kestrova/session-url.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(t.read("new/kestrova/session-url.txt"), url);
    // The folders made for it are the user's alone.
    for (const char* folder : {"new", "new/kestrova"}) {
        ASSERT_EQ(::stat(t.at(folder).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }

    // An older, longer, world-readable copy: narrowed and replaced whole.
    std::string old = t.write("old/session-url.txt", std::string(200, 'x'));
    ::chmod(old.c_str(), 0644);
    ASSERT_TRUE(writeSessionUrl(folderAt(t.at("old")), url));
    ASSERT_EQ(::stat(old.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(kstest::readFile(old), url);

    // A session folder that cannot be made: reported, nothing thrown.
    t.write("blocked", "a file");
    EXPECT_FALSE(writeSessionUrl(folderAt(t.at("blocked")), url));
}

// The session address goes to the runtime folder only when every folder on
// the way there is the user's alone; otherwise (a shared folder, as
// containers set XDG_RUNTIME_DIR=/tmp, another account's folder or
// "kestrova", a link, a relative value) to the cache folder, and nothing is
// written where another account could read or replace it.
TEST(SessionUrl, TheRuntimeFolderOnlyWhenNoOtherAccountCanReachIt) {
    if (!kstest::canActAsOtherAccount()) GTEST_SKIP() << "needs the rights to act as another account";
    const std::string me = std::to_string(::geteuid());
    struct Case {
        const char* name;
        std::function<std::string(kstest::TempDir&)> runtime;  // the value of XDG_RUNTIME_DIR, "" for none
        bool inRuntime;
    };
    auto other = [](std::vector<std::string> argv) {
        EXPECT_EQ(kstest::runAsOtherAccount(argv).status, 0) << argv.back();
    };
    const Case cases[] = {
        {"a private runtime folder", [](kstest::TempDir& t) { return t.mkdir("rt"); }, true},
        {"a shared folder where another account made kestrova first",
         [&](kstest::TempDir& t) {
             const std::string shared = t.mkdir("shared");
             ::chmod(shared.c_str(), 01777);
             other({"mkdir", "-m", "0777", shared + "/kestrova"});
             return shared;
         },
         false},
        {"another account's folder",
         [](kstest::TempDir& t) {
             const std::string rt = t.mkdir("rt");
             EXPECT_EQ(::chown(rt.c_str(), kstest::kOtherUid, kstest::kOtherGid), 0);
             return rt;
         },
         false},
        {"kestrova of another account in a private folder",
         [](kstest::TempDir& t) {
             const std::string rt = t.mkdir("rt/kestrova");
             EXPECT_EQ(::chown(rt.c_str(), kstest::kOtherUid, kstest::kOtherGid), 0);
             return t.at("rt");
         },
         false},
        {"a link of the user's to a private folder",
         [](kstest::TempDir& t) {
             t.mkdir("real");
             EXPECT_EQ(::symlink(t.at("real").c_str(), t.at("rt").c_str()), 0);
             return t.at("rt");
         },
         true},
        {"a link of another account's to a private folder",
         [](kstest::TempDir& t) {
             t.mkdir("real");
             EXPECT_EQ(::symlink(t.at("real").c_str(), t.at("rt").c_str()), 0);
             EXPECT_EQ(::lchown(t.at("rt").c_str(), kstest::kOtherUid, kstest::kOtherGid), 0);
             return t.at("rt");
         },
         false},
        {"a relative value", [](kstest::TempDir&) { return std::string("relrt"); }, false},
        {"none", [](kstest::TempDir&) { return std::string(); }, false},
    };
    const std::string url = "http://127.0.0.1:4242/?token=abc";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kstest::TempDir t;
        ASSERT_TRUE(kstest::openToOthers(t.path()));
        t.mkdir("app/web");
        kstest::EnvGuard env;
        env.set("XDG_CACHE_HOME", t.at("cache"));
        const std::string runtime = c.runtime(t);
        if (runtime.empty())
            env.unset("XDG_RUNTIME_DIR");
        else
            env.set("XDG_RUNTIME_DIR", runtime);
        const std::string before = kstest::shOut("cd " + ksproc::quote(t.path()) + " && find . -path ./cache -prune -o -print | sort");

        const ksutil::OwnFolder folder = openSessionFolder(findStartupFolders(t.at("app")));
        const std::string expected = c.inRuntime ? runtime + "/kestrova" : t.at("cache/kestrova");
        EXPECT_EQ(folder.path(), expected);
        ASSERT_TRUE(writeSessionUrl(folder, url));
        EXPECT_EQ(kstest::readFile(expected + "/session-url.txt"), url);
        struct stat st;
        ASSERT_EQ(::stat((expected + "/session-url.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        if (!c.inRuntime) {
            // Nothing was made anywhere but in the cache folder.
            EXPECT_EQ(kstest::shOut("cd " + ksproc::quote(t.path()) + " && find . -path ./cache -prune -o -print | sort"),
                      before);
            EXPECT_NE(::access("relrt", F_OK), 0) << "a folder was made below the current one";
        }
    }
}

// Whatever is not a regular file where the session address belongs (a named
// pipe nobody reads, a folder) never holds the start: it is moved aside and
// the address written in its place.
TEST(SessionUrl, WhatIsNotAFileIsMovedAsideWithoutWaiting) {
    const std::string url = "http://127.0.0.1:4242/?token=abc";
    for (bool pipe : {true, false}) {
        SCOPED_TRACE(pipe ? "named pipe" : "folder");
        kstest::TempDir t;
        const std::string path = t.at("session-url.txt");
        if (pipe) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else {
            t.mkdir("session-url.txt/inner");
        }
        std::atomic<bool> done{false};
        bool written = false;
        std::thread writer([&] {
            written = writeSessionUrl(folderAt(t.path()), url);
            done = true;
        });
        bool inTime = kstest::eventually([&] { return done.load(); });
        // A writer stuck in open() is released by a reader that takes what
        // it writes.
        int reader = -1;
        while (!done) {
            if (reader < 0) reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            std::this_thread::yield();
        }
        writer.join();
        if (reader >= 0) ::close(reader);
        EXPECT_TRUE(inTime) << "the write waited on the pipe";
        EXPECT_TRUE(written);
        struct stat st;
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        ASSERT_TRUE(S_ISREG(st.st_mode));  // a pipe here would hold the read below
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(t.read("session-url.txt"), url);
        ASSERT_EQ(::lstat(t.at("session-url.txt.bad").c_str(), &st), 0);
        EXPECT_EQ(pipe, S_ISFIFO(st.st_mode));
    }
}

// A link where the session address belongs (to one of the user's files, or
// to nothing) is replaced: the token is never written through it.
TEST(SessionUrl, ALinkThereIsReplacedNeverWrittenThrough) {
    const std::string url = "http://127.0.0.1:4242/?token=abc";
    for (bool toAFile : {true, false}) {
        SCOPED_TRACE(toAFile ? "link to a file" : "link to nothing");
        kstest::TempDir t;
        const std::string notes = t.at("home/notes.txt");
        if (toAFile) {
            t.write("home/notes.txt", "mine");
            ASSERT_EQ(::chmod(notes.c_str(), 0644), 0);
        }
        t.mkdir("session");
        ASSERT_EQ(::symlink(notes.c_str(), t.at("session/session-url.txt").c_str()), 0);
        ASSERT_TRUE(writeSessionUrl(folderAt(t.at("session")), url));
        struct stat st;
        ASSERT_EQ(::lstat(t.at("session/session-url.txt").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(t.read("session/session-url.txt"), url);
        if (toAFile) {
            EXPECT_EQ(kstest::readFile(notes), "mine");
            ASSERT_EQ(::stat(notes.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0644u);
        } else {
            EXPECT_FALSE(t.exists("home/notes.txt"));
        }
        // Nothing but the address is left in the folder.
        EXPECT_EQ(kstest::shOut("ls -A " + ksproc::quote(t.at("session"))), "session-url.txt\n");
    }
}

TEST(InstallKind, FromAppImageOrTheInstallKindFile) {
    kstest::TempDir t;
    std::string image = t.write("Kestrova.AppImage", "x");
    t.mkdir("prog");
    using K = ksupdate::InstallKind;
    struct Case {
        const char* name;
        const char* appimage;
        const char* kindFile;  // null: no file
        K kind;
    } cases[] = {
        {"nothing", nullptr, nullptr, K::None},
        {"missing AppImage, no file", "/nonexistent/K.AppImage", nullptr, K::None},
        {"deb with a line feed", nullptr, "deb\n", K::Deb},
        {"rpm", "", " rpm ", K::Rpm},
        {"arch", nullptr, "arch", K::Arch},
        {"other text", nullptr, "snap", K::None},
        {"upper case", nullptr, "DEB", K::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(t.at("prog/install-kind").c_str());
        if (c.kindFile) t.write("prog/install-kind", c.kindFile);
        kstest::EnvGuard env("APPIMAGE", c.appimage);
        InstallInfo info = detectInstall(t.at("prog"));
        EXPECT_EQ(info.kind, c.kind);
        if (c.kind != K::None) {
            EXPECT_FALSE(info.target.empty());
        }
    }
    t.write("prog/install-kind", "deb");
    kstest::EnvGuard env("APPIMAGE", image.c_str());
    InstallInfo info = detectInstall(t.at("prog"));
    EXPECT_EQ(info.kind, K::AppImage);
    EXPECT_EQ(info.target, image);

    // A folder named like the AppImage does not count.
    kstest::EnvGuard dir("APPIMAGE", t.at("prog").c_str());
    EXPECT_EQ(detectInstall(t.at("prog")).kind, K::Deb);
}

TEST(BridgePort, FreePortChosenAndSavedWhenTheSettingCannotBeUsed) {
    // A port in use: held by a listening socket of the test.
    int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
    int busyPort = ntohs(addr.sin_port);

    for (int setting : {0, 80, 70000, -5, busyPort}) {
        SCOPED_TRACE(setting);
        kstest::TempDir t;
        App app;
        app.configPath = t.at("kestrova.json");
        app.workspace.config.bridgePort = setting;
        int port = startServer(app);
        ASSERT_GT(port, 0);
        EXPECT_NE(port, setting);
        EXPECT_EQ(app.workspace.config.bridgePort, port);
        ksws::Workspace saved;
        ASSERT_TRUE(saved.loadConfig(app.configPath));
        EXPECT_EQ(saved.config.bridgePort, port);
        app.server.stop();
    }
    ::close(busy);

    // A free port in range is taken as it is, and nothing is written.
    kstest::TempDir t;
    int freePort;
    {
        App probe;
        freePort = probe.server.start(0);
        probe.server.stop();
    }
    App app;
    app.configPath = t.at("kestrova.json");
    app.workspace.config.bridgePort = freePort;
    EXPECT_EQ(startServer(app), freePort);
    EXPECT_FALSE(t.exists("kestrova.json"));
    app.server.stop();
}

TEST(Settings, InvalidFileIsKeptAsideAndDefaultsWritten) {
    kstest::TempDir t;
    t.write("kestrova.json", "{\"theme\": \"mine\", broken");
    App app;
    app.configPath = t.at("kestrova.json");
    loadSettings(app, t.path());
    EXPECT_EQ(app.workspace.config.theme, "kestrova-dark");
    ksws::Workspace reread;
    ASSERT_TRUE(reread.loadConfig(app.configPath));
    EXPECT_EQ(reread.config.theme, "kestrova-dark");
    // The user's text survives somewhere beside the settings file.
    std::string kept = kstest::shOut("cat " + ksproc::quote(t.path()) + "/kestrova.json.bad* 2>/dev/null");
    EXPECT_EQ(kept, "{\"theme\": \"mine\", broken");

    kstest::TempDir fresh;
    App first;
    first.configPath = fresh.at("kestrova.json");
    loadSettings(first, fresh.path());
    EXPECT_TRUE(fresh.exists("kestrova.json"));
}

// A settings file that can be neither loaded nor moved aside is the user's
// only copy: start-up runs on the defaults and writes nothing over it, not
// even the port it bound.
TEST(Settings, AFileThatCannotBeMovedAsideIsNotWrittenAtStart) {
    const std::string damaged = "{\"theme\": \"mine\", \"bridgePort\": 5, broken";
    for (bool immutable : {false, true}) {
        SCOPED_TRACE(immutable ? "folder not writable" : "every .bad name taken");
        kstest::TempDir t;
        t.write("kestrova.json", damaged);
        if (!immutable) {
            for (int n = 0; n < ksws::kMaxAsideNames; ++n)
                t.write("kestrova.json.bad" + (n ? "." + std::to_string(n) : std::string()), "taken");
        } else if (!kstest::setImmutable(t.path(), true)) {
            std::printf("note: the immutable attribute cannot be set here; the read-only folder case is skipped\n");
            continue;
        }
        App app;
        app.configPath = t.at("kestrova.json");
        loadSettings(app, t.path());
        EXPECT_EQ(app.settings().theme, "kestrova-dark");
        int port = startServer(app);
        ASSERT_GT(port, 0);
        EXPECT_EQ(app.settings().bridgePort, port);
        app.server.stop();
        EXPECT_EQ(t.read("kestrova.json"), damaged);
        if (immutable) kstest::setImmutable(t.path(), false);
    }
}

TEST(Program, VersionPrintsAndEndsAtOnce) {
    kstest::TempDir home;
    ProgramRun r = runProgram(home, {"--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Kestrova 0.2.5\n");
    EXPECT_EQ(r.err, "");
    // An option remembered before it has no effect.
    r = runProgram(home, {"--register-shell", "--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Kestrova 0.2.5\n");
    EXPECT_FALSE(home.exists("data/applications/kestrova.desktop"));
}

TEST(Program, VerifyManifestWithoutADisplay) {
    kstest::TempDir home;
    std::string manifest = home.write("m.json", "{\"version\":\"9.9.9\"}");
    // A well-formed signature that the built-in key does not accept.
    std::string sig = home.write("m.sig", std::string(86, 'A') + "==\n");
    ProgramRun r = runProgram(home, {"--verify-manifest", manifest, sig});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "signature BAD\n");

    r = runProgram(home, {"--verify-manifest", manifest, home.at("missing.sig")});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    r = runProgram(home, {"--verify-manifest", home.path(), sig});  // a folder cannot be read
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");

    // With one argument after it the option is ignored and the argument is a
    // path: the program then needs a display.
    r = runProgram(home, {"--verify-manifest", manifest});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kNoDisplay);
}

TEST(Program, NoDisplayGivesTheMessageAndExitOne) {
    kstest::TempDir home;
    ProgramRun r = runProgram(home, {"-x", "", "some/path"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, kNoDisplay);
    EXPECT_EQ(r.out, "");
    // Nothing was built: no settings were written.
    EXPECT_FALSE(home.exists("config/kestrova/kestrova.json"));
}

TEST(Program, DesktopEntryOptionsWithoutADisplay) {
    kstest::TempDir home;
    ProgramRun r = runProgram(home, {"--register-shell", "--unregister-shell", "--quiet"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    std::string entry = home.read("data/applications/kestrova.desktop");
    EXPECT_NE(entry.find("[Desktop Entry]"), std::string::npos);
    EXPECT_NE(entry.find("Exec="), std::string::npos);

    r = runProgram(home, {"--unregister-shell"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(home.exists("data/applications/kestrova.desktop"));
    // Removing what is not there succeeds too.
    r = runProgram(home, {"--unregister-shell"});
    EXPECT_EQ(r.code, 0);

    // A file where the applications folder should be.
    kstest::sh("rm -rf " + ksproc::quote(home.at("data/applications")));
    home.write("data/applications", "x");
    r = runProgram(home, {"--register-shell"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Kestrova: could not create " + home.at("data/applications") + "\n");
}

// The entry and the icon are each written whole to a private temporary file
// beside them and renamed over: a link in their place is replaced, never
// written through or given the entry's mode, and a write that runs out of
// room (a file-size limit) leaves the old entry whole and fails.
TEST(Program, DesktopEntryAndIconReplaceWhatStandsThere) {
    kstest::TempDir home;
    // A copy of the program with an icon beside it.
    const std::string program = home.at("app/kestrova");
    ASSERT_EQ(kstest::sh("mkdir -p " + ksproc::quote(home.at("app")) + " && cp " + ksproc::quote(KS_PROGRAM) + " " +
                         ksproc::quote(program)),
              0);
    home.write("app/assets/kestrova.png", "new icon");
    const std::string applications = home.mkdir("data/applications");
    const std::string icons = home.mkdir("data/icons/hicolor/256x256/apps");
    const std::string entry = applications + "/kestrova.desktop";
    const std::string icon = icons + "/kestrova.png";
    const std::string entryTarget = home.write("elsewhere/notes.desktop", "precious\n");
    const std::string iconTarget = home.write("elsewhere/picture.png", "picture");
    ::chmod(entryTarget.c_str(), 0600);
    ASSERT_EQ(::symlink(entryTarget.c_str(), entry.c_str()), 0);
    ASSERT_EQ(::symlink(iconTarget.c_str(), icon.c_str()), 0);

    ProgramRun r = runProgram(home, {"--register-shell"}, "", "", program);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(kstest::readFile(entryTarget), "precious\n");
    EXPECT_EQ(kstest::readFile(iconTarget), "picture");
    struct stat st;
    ASSERT_EQ(::stat(entryTarget.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat(entry.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    const std::string written = kstest::readFile(entry);
    EXPECT_EQ(written.rfind("[Desktop Entry]\n", 0), 0u) << written;
    EXPECT_NE(written.find("\nExec=\"" + program + "\" %F\n"), std::string::npos) << written;
    ASSERT_EQ(::lstat(icon.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(kstest::readFile(icon), "new icon");
    EXPECT_EQ(kstest::shOut("ls -A " + ksproc::quote(applications)), "kestrova.desktop\n");
    EXPECT_EQ(kstest::shOut("ls -A " + ksproc::quote(icons)), "kestrova.png\n");

    // Room for less than the entry: the old one stays whole, the failure is
    // reported (the program itself ignores SIGXFSZ), and no temporary file is left.
    const std::string old = "[Desktop Entry]\nType=Application\nExec=/old/kestrova %F\n";
    ::unlink(entry.c_str());
    home.write("data/applications/kestrova.desktop", old);
    r = runProgram(home, {"--register-shell"}, "", "ulimit -f 1;", program);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Kestrova: could not write " + entry + "\n");
    EXPECT_EQ(kstest::readFile(entry), old);
    EXPECT_EQ(kstest::shOut("ls -A " + ksproc::quote(applications)), "kestrova.desktop\n");
}

// An icon that cannot be written fails the registration, with the reason
// and exit status 1, before the entry is written: nothing half-registered,
// and no temporary file left beside the icon.
TEST(Program, AnIconThatCannotBeWrittenFailsTheRegistration) {
    const std::string apps = "data/icons/hicolor/256x256/apps";
    struct Case {
        const char* name;
        std::string blocker;  // a file made in the icon's way ("" none)
        std::string before;   // shell text run first
        const char* verb;     // the error: "could not " + verb + " " + path
        std::string path;     // below the home
        const char* left;     // what the icon folder then holds (null: no folder)
    };
    const Case cases[] = {
        {"a folder where the icon belongs", apps + "/kestrova.png/keep", "", "write", apps + "/kestrova.png",
         "kestrova.png\n"},
        {"a file-size limit below the icon's size", "", "ulimit -f 1;", "write", apps + "/kestrova.png", ""},
        {"a file where the icon folder belongs", apps, "", "create", apps, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kstest::TempDir home;
        const std::string program = home.at("app/kestrova");
        ASSERT_EQ(kstest::sh("mkdir -p " + ksproc::quote(home.at("app")) + " && cp " + ksproc::quote(KS_PROGRAM) +
                             " " + ksproc::quote(program)),
                  0);
        home.write("app/assets/kestrova.png", std::string(8192, 'p'));
        if (c.left) home.mkdir(apps);
        if (!c.blocker.empty()) home.write(c.blocker, "x");

        ProgramRun r = runProgram(home, {"--register-shell"}, "", c.before, program);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, std::string("Kestrova: could not ") + c.verb + " " + home.at(c.path) + "\n");
        EXPECT_FALSE(home.exists("data/applications/kestrova.desktop"));
        if (c.left) {
            EXPECT_EQ(kstest::shOut("ls -A " + ksproc::quote(home.at(apps))), c.left);
        }
    }
}
