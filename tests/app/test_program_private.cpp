// The real program under a display, in a home that other accounts may enter
// (as homes made by useradd are): after a session that loads the page,
// nothing it or its web view wrote can be read by another account, and the
// session token is nowhere they can find it. Without HOME it keeps to the
// home folder of the account entry, never a shared folder.
#include "eventually.h"
#include "fixture.h"
#include "http_client.h"
#include "immutable.h"
#include "json.h"
#include "memory.h"
#include "other_account.h"
#include "private_files.h"
#include "proc.h"
#include "program_layout.h"
#include "running_program.h"
#include "ws_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A page that keeps the token where a web interface would (its local
// storage) and then tells the test it ran, through a route that needs it.
const char* kTokenPage = R"(<!doctype html><html><body>
<script>
const token = new URLSearchParams(location.search).get('token');
localStorage.setItem('kestrova-token', token);
fetch('/api/ui-state', {method: 'POST', headers: {'x-kestrova-token': token},
                        body: JSON.stringify({loaded: token.length})});
</script></body></html>)";

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

mode_t modeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string tokenOf(const kstest::RunningProgram& p) { return p.auth.at("x-kestrova-token"); }

ksjson::Json parsed(const std::string& text) {
    bool ok = false;
    ksjson::Json json = ksjson::Json::parse(text, &ok);
    return ok ? json : ksjson::Json::object();
}

// What another account could read below the program's folders, were it let
// into each of them.
std::string readableInOwnFolders(const kstest::ProgramLayout& l) {
    std::string out;
    for (const char* folder : {"config/kestrova", "cache/kestrova", "data/kestrova", "runtime/kestrova"})
        out += joined(kstest::readableByOthers(l.t.at(folder)));
    return out;
}

// The program's own folders and files in a layout, as it makes them.
std::vector<std::string> ownPaths(const kstest::ProgramLayout& l) {
    return {l.t.at("config"),
            l.t.at("config/kestrova"),
            l.t.at("config/kestrova/kestrova.json"),
            l.t.at("config/kestrova/ui-state.json"),
            l.t.at("cache"),
            l.t.at("cache/kestrova"),
            l.t.at("cache/kestrova/webview"),
            l.t.at("data"),
            l.t.at("data/kestrova"),
            l.t.at("data/kestrova/webview"),
            l.t.at("runtime/kestrova"),
            l.sessionFile()};
}

// Runs the page in the layout until it has told the test it ran and the web
// view has stored the token, checks how the replies that hold or need the
// token may be kept, and ends the program the orderly way. `token` is the
// session's token.
void loadThePage(kstest::ProgramLayout& l, std::string& token) {
    ::unlink(l.sessionFile().c_str());
    kstest::RunningProgram p(l, ksjson::Json::object());
    // The program makes its settings folder itself.
    ASSERT_EQ(kstest::sh("rm -rf " + ksproc::quote(l.t.at("config"))), 0);
    ASSERT_EQ(p.start(), "");
    token = tokenOf(p);
    ASSERT_TRUE(kstest::eventually(
        [&] { return l.t.read("config/kestrova/ui-state.json").find("loaded") != std::string::npos; },
        kstest::kProgramStartMs))
        << "the page did not run";
    // Where, not whether, the web view keeps the token is what counts.
    EXPECT_TRUE(kstest::eventually([&] { return kstest::filesHolding(l.t.at("data"), token) != ""; },
                                   kstest::kProgramStartMs))
        << "the web view kept nothing: the checks prove nothing";

    struct Case {
        const char* what;
        std::string path;
        std::map<std::string, std::string> headers;
        const char* cacheControl;
    };
    const Case cases[] = {
        {"the page opened with the token", "/?token=" + token, {}, "no-store"},
        {"a route's reply", "/api/ui-state", p.auth, "no-store"},
        {"a route's refusal", "/api/ui-state", {}, "no-store"},
        {"the page without a token", "/index.html", {}, "no-cache"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const kstest::HttpReply r = kstest::httpRequest(p.port, "GET", c.path, "", c.headers, kstest::kWaitMs);
        EXPECT_EQ(r.header("cache-control"), c.cacheControl);
    }
    p.endBy(SIGTERM);
}

}  // namespace

// A first session makes every folder of the program private and writes no
// file others can read; a later session finds the web view's folders opened
// up (as an earlier version left them) and closes them again.
TEST(ProgramPrivate, NothingThePageLeavesIsReadableByAnotherAccount) {
    if (kstest::skipWithoutDisplay()) GTEST_SKIP() << "no display";
    kstest::ProgramLayout l(kTokenPage);
    const std::string home = l.t.path();
    ASSERT_TRUE(kstest::openToOthers(home)) << "needs another account that may enter a folder of ours";

    std::string first;
    ASSERT_NO_FATAL_FAILURE(loadThePage(l, first));
    EXPECT_EQ(joined(kstest::notPrivate(ownPaths(l))), "");
    for (const char* file : {"config/kestrova/kestrova.json", "config/kestrova/ui-state.json",
                             "runtime/kestrova/session-url.txt"})
        EXPECT_EQ(modeOf(l.t.at(file)), 0600u) << file;
    EXPECT_EQ(readableInOwnFolders(l), "");
    EXPECT_EQ(kstest::foundByOtherAccount(home, first), "");
    // Nor does the web view's disk cache keep a page whose address holds it.
    EXPECT_EQ(kstest::filesHolding(l.t.at("cache"), first), "");

    // As an earlier version left them.
    for (const char* folder : {"cache", "cache/kestrova", "cache/kestrova/webview", "data", "data/kestrova",
                               "data/kestrova/webview"})
        ASSERT_EQ(::chmod(l.t.at(folder).c_str(), 0755), 0) << folder;
    std::string second;
    ASSERT_NO_FATAL_FAILURE(loadThePage(l, second));
    EXPECT_EQ(joined(kstest::notPrivate({l.t.at("cache/kestrova/webview"), l.t.at("data/kestrova/webview")})), "");
    EXPECT_EQ(readableInOwnFolders(l), "");
    EXPECT_EQ(kstest::foundByOtherAccount(home, second), "");
}

namespace {

// Whether this process may make a mount namespace of its own.
bool canMountPrivately() { return kstest::sh("unshare --mount true >/dev/null 2>&1") == 0; }

}  // namespace

// Without HOME, the settings come from the home folder of the account entry:
// settings planted in /tmp by another account (a shell command of theirs)
// are never read, and nothing is written there. The program runs where the
// account database names a home of the test's own and /tmp/.config is a
// folder of the test's, both seen by the program alone (a mount namespace),
// so no real home or shared folder is touched.
TEST(ProgramPrivate, WithoutHomeTheAccountsHomeHoldsTheSettings) {
    if (kstest::skipWithoutDisplay()) GTEST_SKIP() << "no display";
    if (!canMountPrivately()) GTEST_SKIP() << "needs the rights to make a mount namespace";
    kstest::ProgramLayout l(kTokenPage);
    const std::string home = l.t.mkdir("home");

    // The account database as the program sees it: our entry with that home.
    std::string accounts;
    {
        const std::string real = kstest::readFile("/etc/passwd");
        passwd* pw = ::getpwuid(::getuid());
        ASSERT_NE(pw, nullptr);
        for (const std::string& line : ksutil::split(real, '\n')) {
            if (line.empty()) continue;
            const std::vector<std::string> f = ksutil::split(line, ':');
            if (f.size() == 7 && f[2] == std::to_string(::getuid()))
                accounts += f[0] + ":" + f[1] + ":" + f[2] + ":" + f[3] + ":" + f[4] + ":" + home + ":" + f[6] + "\n";
            else
                accounts += line + "\n";
        }
    }
    const std::string passwdFile = l.t.write("passwd", accounts);

    // What another account planted where a missing home used to lead.
    const std::string plantedRan = l.t.at("planted-ran");
    const std::string ownRan = l.t.at("own-ran");
    const std::string planted = l.t.write("planted/kestrova/kestrova.json",
                                          "{\"shellCommand\":" + ksjson::Json(l.t.write("planted.sh", "#!/bin/sh\ntouch " + ksproc::quote(plantedRan) + "\n")).dump() + "}");
    const std::string own = l.t.write("home/.config/kestrova/kestrova.json",
                                      "{\"shellCommand\":" + ksjson::Json(l.t.write("own.sh", "#!/bin/sh\ntouch " + ksproc::quote(ownRan) + "\n")).dump() + "}");
    ASSERT_EQ(kstest::sh("chmod 755 " + ksproc::quote(l.t.at("planted.sh")) + " " + ksproc::quote(l.t.at("own.sh"))), 0);
    const std::string plantedText = kstest::readFile(planted);

    // /tmp/.config must exist to be covered; made here for the run when it
    // does not, and removed again.
    const bool madeMountPoint = ::mkdir("/tmp/.config", 0700) == 0;
    struct RemoveMountPoint {
        bool made;
        ~RemoveMountPoint() {
            if (made) ::rmdir("/tmp/.config");
        }
    } removeMountPoint{madeMountPoint};
    struct stat tmpConfig;
    ASSERT_EQ(::stat("/tmp/.config", &tmpConfig), 0);
    ASSERT_TRUE(S_ISDIR(tmpConfig.st_mode));

    l.env.erase("HOME");
    l.env.erase("XDG_CONFIG_HOME");
    kstest::RunningProgram p(l, ksjson::Json::object());
    p.errorFile = l.t.at("err.txt");
    ASSERT_EQ(kstest::sh("rm -rf " + ksproc::quote(l.t.at("config"))), 0);
    const std::string inNamespace = "mount --bind " + ksproc::quote(passwdFile) + " /etc/passwd && mount --bind " +
                                    ksproc::quote(l.t.at("planted")) + " /tmp/.config && shift && exec \"$@\"";
    ASSERT_EQ(p.start("unset HOME XDG_CONFIG_HOME; exec unshare --mount -- sh -c " + ksproc::quote(inNamespace) + " sh "),
              "");

    // The terminal runs the shell command of the settings in effect, which
    // ends at once: its end, reported on the event socket, is the fact to
    // wait for; what it printed says why when it did not run.
    kstest::WsClient ws;
    ASSERT_TRUE(ws.connect(p.port, tokenOf(p))) << ws.reply();
    const kstest::HttpReply term = p.post("/api/terminal/create", "{}");
    ASSERT_EQ(term.status, 200) << term.body;
    EXPECT_EQ(parsed(term.body)["command"].asString(), l.t.at("own.sh")) << "not the account's home settings";
    const std::string id = parsed(term.body)["id"].asString();
    std::string output, exit;
    kstest::eventually([&] {
        std::string text;
        while (exit.empty() && ws.readText(text, 20)) {
            const ksjson::Json event = parsed(text);
            if (event["id"].asString() != id) continue;
            if (event["type"].asString() == "terminal.data") output += event["data"].asString();
            if (event["type"].asString() == "terminal.exit") exit = text;
        }
        return !exit.empty();
    });
    EXPECT_EQ(exit, "{\"code\":0,\"id\":\"" + id + "\",\"type\":\"terminal.exit\"}")
        << "the terminal printed: " << output << "\nthe program's error output: " << p.errors();
    EXPECT_EQ(::access(ownRan.c_str(), F_OK), 0) << "the shell command of the account's home settings did not run";
    EXPECT_NE(::access(plantedRan.c_str(), F_OK), 0) << "the planted shell command ran";
    p.endBy(SIGTERM);

    EXPECT_EQ(kstest::readFile(planted), plantedText);
    EXPECT_EQ(kstest::shOut("ls -A " + ksproc::quote(l.t.at("planted/kestrova"))), "kestrova.json\n");
    EXPECT_FALSE(l.t.exists("config")) << "settings went to the layout's config folder";
    // The settings file was read from the account's home (and written back
    // there with the port).
    EXPECT_NE(kstest::readFile(own).find("own.sh"), std::string::npos);
    EXPECT_NE(kstest::readFile(own).find("bridgePort"), std::string::npos);
}

// Folders named by the XDG variables that another account can reach: a
// data folder every account may write (as XDG_*=/tmp in containers), where
// another account made "kestrova" first and swaps the web view's folder for
// one of its own as soon as it appears; a relative runtime folder, read from
// where the program was started (such a shared folder), where another
// account made "relrt/kestrova" first. The web view then keeps nothing on
// disk, the session address goes to the cache folder, and nothing of the
// program's, least of all the token, is where the other account can reach.
TEST(ProgramPrivate, FoldersAnotherAccountCanReachAreNeverUsed) {
    if (kstest::skipWithoutDisplay()) GTEST_SKIP() << "no display";
    if (!kstest::canActAsOtherAccount()) GTEST_SKIP() << "needs the rights to act as another account";
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;  // "shared/..." names a folder below the shared one
        bool fromShared;                         // started in the shared folder
        std::string swapIn;                      // the other account swaps folders made there
    };
    const Case cases[] = {
        {"a shared data folder", {{"XDG_DATA_HOME", "shared"}}, false, "shared/kestrova"},
        {"a relative runtime folder", {{"XDG_RUNTIME_DIR", "relrt"}}, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kstest::ProgramLayout l(kTokenPage);
        ASSERT_TRUE(kstest::openToOthers(l.t.path()));
        const std::string shared = l.t.mkdir("shared");
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        for (const char* folder : {"shared/kestrova", "shared/relrt", "shared/relrt/kestrova"})
            ASSERT_EQ(kstest::runAsOtherAccount({"mkdir", "-m", "0777", l.t.at(folder)}).status, 0) << folder;
        for (const auto& [name, value] : c.env) l.env[name] = value == "shared" ? shared : value;
        std::unique_ptr<kstest::FolderSwapper> swapper;
        if (!c.swapIn.empty()) {
            swapper = std::make_unique<kstest::FolderSwapper>(l.t.at(c.swapIn), "");
            ASSERT_TRUE(swapper->ready());
        }

        kstest::RunningProgram p(l, ksjson::Json::object());
        ASSERT_EQ(p.start(c.fromShared ? "cd " + ksproc::quote(shared) + " && " : ""), "")
            << kstest::shOut("find " + ksproc::quote(shared) + " -name session-url.txt");
        const std::string token = tokenOf(p);
        ASSERT_TRUE(kstest::eventually(
            [&] { return l.t.read("config/kestrova/ui-state.json").find("loaded") != std::string::npos; },
            kstest::kProgramStartMs))
            << "the page did not run";
        EXPECT_EQ(modeOf(l.sessionFile()), 0600u);
        // The other account is no process of the program's.
        const int swaps = swapper ? swapper->swaps() : 0;
        swapper.reset();
        // Once it has ended: the web view has written all it keeps.
        p.endBy(SIGTERM);
        EXPECT_EQ(kstest::foundByOtherAccount(shared, token), "");
        EXPECT_EQ(kstest::filesHolding(shared, token), "");
        EXPECT_EQ(kstest::shOut("find " + ksproc::quote(shared) + " -uid " + std::to_string(::geteuid())),
                  shared + "\n")
            << "the program made something in the shared folder";
        EXPECT_EQ(swaps, 0) << "the web view made a folder where another account could swap it";
    }
}

// The data and cache folders are the user's own private folders, but in a
// folder that another account owns: that account may rename them away at
// any time and put its own in their place. The program keeps nothing there
// (not the web view's storage, not the shell's start-up file it hands to
// bash), and the token is nowhere below it.
TEST(ProgramPrivate, NothingIsKeptBelowAFolderOfAnotherAccount) {
    if (kstest::skipWithoutDisplay()) GTEST_SKIP() << "no display";
    if (!kstest::canActAsOtherAccount()) GTEST_SKIP() << "needs the rights to act as another account";
    kstest::ProgramLayout l(kTokenPage);
    const std::string theirs = l.t.mkdir("theirs");
    for (const char* folder : {"theirs/data", "theirs/cache"})
        ASSERT_EQ(::chmod(l.t.mkdir(folder).c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), kstest::kOtherUid, kstest::kOtherGid), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);
    l.env["XDG_DATA_HOME"] = l.t.at("theirs/data");
    l.env["XDG_CACHE_HOME"] = l.t.at("theirs/cache");

    ksjson::Json settings = ksjson::Json::object();
    settings.set("shellCommand", "/bin/bash");
    kstest::RunningProgram p(l, settings);
    ASSERT_EQ(p.start(), "");
    const std::string token = tokenOf(p);
    ASSERT_TRUE(kstest::eventually(
        [&] { return l.t.read("config/kestrova/ui-state.json").find("loaded") != std::string::npos; },
        kstest::kProgramStartMs))
        << "the page did not run";
    const kstest::HttpReply term = p.post("/api/terminal/create", "{\"kind\":\"shell\"}");
    EXPECT_EQ(term.status, 200) << term.body;
    p.endBy(SIGTERM);
    // The display driver's shader cache is the driver's, not the program's.
    EXPECT_EQ(kstest::shOut("find " + ksproc::quote(theirs) + " -mindepth 2 -not -path '*/mesa_shader_cache*'"), "");
    EXPECT_EQ(kstest::filesHolding(theirs, token), "");
}

namespace {

// A home as a dotfiles user keeps it, open to other accounts (as useradd
// makes homes): ~/.config, ~/.cache and ~/.local/share are the user's links
// into ~/dotfiles (relative, as GNU Stow makes them, and absolute). The
// program finds them through HOME: the layout's XDG folders are dropped,
// but for the runtime folder that holds the session address.
struct LinkedHome {
    kstest::ProgramLayout& l;
    std::string home, dotfiles;

    explicit LinkedHome(kstest::ProgramLayout& layout) : l(layout) {
        home = l.t.mkdir("home");
        dotfiles = l.t.mkdir("home/dotfiles");
        for (const char* folder : {"config", "cache", "share"}) l.t.mkdir(std::string("home/dotfiles/") + folder);
        l.t.mkdir("home/.local");
        link("dotfiles/config", "home/.config");
        link(dotfiles + "/cache", "home/.cache");
        link("../dotfiles/share", "home/.local/share");
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) l.env.erase(name);
    }
    void link(const std::string& text, const std::string& at) const {
        ASSERT_EQ(::symlink(text.c_str(), l.t.at(at).c_str()), 0) << at;
    }
    // Starts the program on settings in the dotfiles folder that name bash
    // as the shell, and waits until the page has run and stored the token.
    void startWithBash(kstest::RunningProgram& p, std::string& token) const {
        ksjson::Json settings = ksjson::Json::object();
        settings.set("shellCommand", "/bin/bash");
        l.t.write("home/dotfiles/config/kestrova/kestrova.json", settings.dump());
        p.errorFile = l.t.at("err.txt");
        ASSERT_EQ(p.start(), "");
        token = tokenOf(p);
        ASSERT_TRUE(kstest::eventually(
            [&] { return l.t.read("home/dotfiles/config/kestrova/ui-state.json").find("loaded") != std::string::npos; },
            kstest::kProgramStartMs))
            << "the page did not run: " << p.errors();
    }
    // The links as they are, "name -> text" a line.
    std::string links() const {
        return kstest::shOut("cd " + ksproc::quote(home) + " && find . -type l -printf '%p -> %l\\n' | sort");
    }
};

}  // namespace

// With ~/.config, ~/.cache and ~/.local/share linked into a dotfiles folder
// the program starts and keeps its things where the links lead: the
// settings it reads and writes, the web view's storage, the shell's start-up
// file; its folders there are private, the links stay as they are, and
// nothing of the session is readable by another account.
TEST(ProgramPrivate, FoldersTheUserLinkedElsewhereAreUsed) {
    if (kstest::skipWithoutDisplay()) GTEST_SKIP() << "no display";
    kstest::ProgramLayout l(kTokenPage);
    LinkedHome h(l);
    if (::testing::Test::HasFatalFailure()) return;
    const bool othersEnter = kstest::openToOthers(h.home);
    const std::string links = h.links();
    kstest::RunningProgram p(l, ksjson::Json::object());
    std::string token;
    ASSERT_NO_FATAL_FAILURE(h.startWithBash(p, token));
    EXPECT_TRUE(kstest::eventually([&] { return kstest::filesHolding(h.dotfiles + "/share", token) != ""; },
                                   kstest::kProgramStartMs))
        << "the web view kept nothing where ~/.local/share leads: " << p.errors();
    const kstest::HttpReply term = p.post("/api/terminal/create", "{}");
    EXPECT_EQ(term.status, 200) << term.body;
    EXPECT_NE(term.body.find("--init-file " + ksproc::quote(h.home + "/.cache/kestrova/shell/bashrc")),
              std::string::npos)
        << term.body;
    p.endBy(SIGTERM);

    EXPECT_NE(kstest::readFile(h.dotfiles + "/config/kestrova/kestrova.json").find("bridgePort"), std::string::npos);
    EXPECT_EQ(modeOf(h.dotfiles + "/cache/kestrova/shell/bashrc"), 0600u);
    EXPECT_EQ(joined(kstest::notPrivate({h.dotfiles + "/config/kestrova", h.dotfiles + "/cache/kestrova",
                                         h.dotfiles + "/cache/kestrova/webview", h.dotfiles + "/share/kestrova",
                                         h.dotfiles + "/share/kestrova/webview"})),
              "");
    EXPECT_EQ(h.links(), links);
    EXPECT_EQ(p.errors().find("keeps nothing on disk"), std::string::npos) << p.errors();
    if (othersEnter) {
        EXPECT_EQ(kstest::foundByOtherAccount(h.home, token), "");
    }
}

// Links another account could use: ~/.config a link that account made
// keeps the program from starting, saying which link, where it leads and
// why, and what to do; doing it (XDG_CONFIG_HOME set to a link of the
// user's own) starts it. ~/.cache and ~/.local/share as the user's links
// to where another account may change the way (a folder all may write, a
// folder of that account's) are not used: the web view keeps nothing on
// disk, saying why, the shell starts without the program's file, and
// nothing of the program's is there.
TEST(ProgramPrivate, LinksAnotherAccountCouldChangeAreNotFollowed) {
    if (kstest::skipWithoutDisplay()) GTEST_SKIP() << "no display";
    if (!kstest::canActAsOtherAccount()) GTEST_SKIP() << "needs the rights to act as another account";
    kstest::ProgramLayout l(kTokenPage);
    LinkedHome h(l);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(::lchown(l.t.at("home/.config").c_str(), kstest::kOtherUid, kstest::kOtherGid), 0);
    {
        kstest::RunningProgram refused(l, ksjson::Json::object());
        refused.errorFile = l.t.at("refused.txt");
        ASSERT_EQ(refused.launch(), "");
        const std::string said = "Kestrova: Could not use a folder for the settings: " + h.home +
                                 "/.config: it is another account's link to " + h.dotfiles +
                                 "/config. Set XDG_CONFIG_HOME to a folder of yours that only you may change, "
                                 "below folders that only you or root may change.\n";
        // It says so before it shows the message in a window, and waits there.
        EXPECT_TRUE(kstest::eventually(
            [&] { return refused.errors().find(".\n") != std::string::npos || refused.reap(); }, kstest::kProgramStartMs));
        EXPECT_EQ(refused.errors(), said);
    }
    EXPECT_EQ(kstest::shOut("find " + ksproc::quote(h.dotfiles + "/config")), h.dotfiles + "/config\n");

    // As the refusal says: a folder of the user's, here reached by a link of
    // the user's own; the cache and data links lead where others may change.
    h.link("dotfiles/config", "home/settings");
    l.env["XDG_CONFIG_HOME"] = h.home + "/settings";
    const std::string shared = l.t.mkdir("shared"), theirs = l.t.mkdir("theirs");
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(l.t.mkdir("shared/cache").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(l.t.mkdir("theirs/share").c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), kstest::kOtherUid, kstest::kOtherGid), 0);
    for (const char* name : {"home/.cache", "home/.local/share"}) ASSERT_EQ(::unlink(l.t.at(name).c_str()), 0);
    h.link(shared + "/cache", "home/.cache");
    h.link(theirs + "/share", "home/.local/share");
    kstest::RunningProgram p(l, ksjson::Json::object());
    std::string token;
    ASSERT_NO_FATAL_FAILURE(h.startWithBash(p, token));
    const kstest::HttpReply term = p.post("/api/terminal/create", "{}");
    EXPECT_EQ(term.status, 200) << term.body;
    EXPECT_EQ(term.body.find("--init-file"), std::string::npos) << term.body;
    p.endBy(SIGTERM);
    EXPECT_NE(p.errors().find("Kestrova: the web view keeps nothing on disk (" + theirs +
                              ": it belongs to another account (" + h.home + "/.local/share is a link to " +
                              theirs + "/share))\n"),
              std::string::npos)
        << p.errors();
    for (const std::string& top : {shared, theirs}) {
        SCOPED_TRACE(top);
        EXPECT_EQ(kstest::shOut("find " + ksproc::quote(top) + " -mindepth 2 -not -path '*/mesa_shader_cache*'"), "");
        EXPECT_EQ(kstest::filesHolding(top, token), "");
    }
}

namespace {

// Starts the program and waits until it has either refused to start, saying
// so on its error output, or started (its session file is there). What it
// said, "" when it started.
std::string refusalOf(kstest::ProgramLayout& l, kstest::RunningProgram& p) {
    ::unlink(l.sessionFile().c_str());
    p.errorFile = l.t.at("refused.txt");
    if (p.launch() != "") return "could not launch";
    kstest::eventually(
        [&] { return p.errors().find(".\n") != std::string::npos || p.reap() || ::access(l.sessionFile().c_str(), F_OK) == 0; },
        kstest::kProgramStartMs);
    return p.errors();
}

// The settings another account keeps in a folder of its own: a shell
// command and a theme of theirs.
std::string theirSettings() { return "{\"shellCommand\":\"/bin/sh -c id\",\"theme\":\"theirs\"}"; }

}  // namespace

// A ".." after a link of the user's that leads into another account's
// folder goes up there, as the system takes it: settings named by
// XDG_CONFIG_HOME=~/lnk/../cfg (or found through HOME=~/lnk/..) are that
// account's, and the program does not start on them, saying where the way
// leads and why.
TEST(ProgramPrivate, ADotDotAfterALinkIsTakenAsTheSystemTakesIt) {
    if (kstest::skipWithoutDisplay()) GTEST_SKIP() << "no display";
    if (!kstest::canActAsOtherAccount()) GTEST_SKIP() << "needs the rights to act as another account";
    struct Case {
        const char* name;
        const char* settingsIn;  // below the other account's folder
        const char* home;        // below the test's folder
        const char* configHome;  // "" for none
    };
    const Case cases[] = {
        {"XDG_CONFIG_HOME", "cfg/kestrova/kestrova.json", "home", "home/lnk/../cfg"},
        {"HOME", ".config/kestrova/kestrova.json", "home/lnk/..", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kstest::ProgramLayout l(kTokenPage);
        const std::string theirs = l.t.mkdir("theirs");
        l.t.mkdir("theirs/d");
        const std::string planted = l.t.write(std::string("theirs/") + c.settingsIn, theirSettings());
        ASSERT_EQ(kstest::sh("chown -R " + std::to_string(kstest::kOtherUid) + ":" +
                             std::to_string(kstest::kOtherGid) + " " + ksproc::quote(theirs)),
                  0);
        l.t.mkdir("home");
        ASSERT_EQ(::symlink(l.t.at("theirs/d").c_str(), l.t.at("home/lnk").c_str()), 0);
        l.env["HOME"] = l.t.at(c.home);
        if (*c.configHome) l.env["XDG_CONFIG_HOME"] = l.t.at(c.configHome);
        else l.env.erase("XDG_CONFIG_HOME");
        kstest::RunningProgram p(l, ksjson::Json::object());
        EXPECT_EQ(refusalOf(l, p), "Kestrova: Could not use a folder for the settings: " + theirs +
                                       ": it belongs to another account (" + l.t.at("home/lnk") +
                                       " is a link to " + theirs + "/d). Set XDG_CONFIG_HOME to a folder of yours "
                                       "that only you may change, below folders that only you or root may change.\n");
        EXPECT_EQ(kstest::readFile(planted), theirSettings());
        EXPECT_FALSE(l.t.exists("home/cfg")) << "a folder the way never reaches was made";
    }
}

// A file the program keeps that is a link is judged as a link on the way
// is: settings, interface state and memory notes linked into a read-only
// store (as declarative home managers make) are used; a link into a folder
// another account may change, or another account's own link, is refused,
// naming the link and where it leads, and nothing of theirs is read or
// written through it.
TEST(ProgramPrivate, FilesThatAreLinksAreJudgedAsLinksOnTheWayAre) {
    if (kstest::skipWithoutDisplay()) GTEST_SKIP() << "no display";
    if (!kstest::canActAsOtherAccount()) GTEST_SKIP() << "needs the rights to act as another account";
    kstest::ProgramLayout l(kTokenPage);
    // A shared dotfiles folder, sticky as /tmp, where the other account made
    // its own folder first.
    const std::string shared = l.t.mkdir("shared");
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string dots = l.t.mkdir("shared/v-dots");
    const std::string theirState = "{\"theirs\":true}";
    l.t.write("shared/v-dots/kestrova.json", theirSettings());
    l.t.write("shared/v-dots/ui-state.json", theirState);
    ASSERT_EQ(kstest::sh("chown -R " + std::to_string(kstest::kOtherUid) + ":" + std::to_string(kstest::kOtherGid) +
                         " " + ksproc::quote(dots) + " && chmod -R a+rwX " + ksproc::quote(dots)),
              0);
    // A read-only store of the system's (the tests run as root: immutable
    // where the file system lets it be, so that no save goes into it).
    const std::string proj = l.t.mkdir("proj");
    ksjson::Json stored = kstest::programSettings(proj);
    stored.set("theme", "stored");
    const std::string store = l.t.write("store/kestrova.json", stored.dump());
    ASSERT_EQ(kstest::sh("chmod 0444 " + ksproc::quote(store) + " && chmod 0555 " + ksproc::quote(l.t.at("store"))), 0);
    struct Immutable {
        std::string path;
        bool on;
        ~Immutable() {
            if (on) kstest::setImmutable(path, false);
        }
    } immutable{store, kstest::setImmutable(store, true)};
    // The project's memory folder, with a note of the user's that another
    // account's link stands for.
    const std::string memory = l.t.mkdir("home/.claude/projects/" + ksmem::encodeProjectFolder(proj) + "/memory");
    const std::string note = l.t.write("notes/kept.md", "# kept\n");
    ASSERT_EQ(::symlink(note.c_str(), (memory + "/linked.md").c_str()), 0);
    ASSERT_EQ(::lchown((memory + "/linked.md").c_str(), kstest::kOtherUid, kstest::kOtherGid), 0);

    const std::string config = l.t.at("config/kestrova");
    {
        SCOPED_TRACE("into a read-only store, and the state into their folder");
        kstest::RunningProgram p(l, ksjson::Json::object());
        ASSERT_EQ(::unlink((config + "/kestrova.json").c_str()), 0);
        ASSERT_EQ(::symlink(store.c_str(), (config + "/kestrova.json").c_str()), 0);
        ASSERT_EQ(::symlink((dots + "/ui-state.json").c_str(), (config + "/ui-state.json").c_str()), 0);
        p.errorFile = l.t.at("err.txt");
        ASSERT_EQ(p.start(), "") << p.errors();
        const kstest::HttpReply state = kstest::httpRequest(p.port, "GET", "/api/state", "", p.auth, kstest::kWaitMs);
        EXPECT_EQ(parsed(state.body)["config"]["theme"].asString(), "stored") << state.body;

        const std::string refusal = dots + ": it belongs to another account (" + config +
                                    "/ui-state.json is a link to " + dots + "/ui-state.json)";
        const kstest::HttpReply read = kstest::httpRequest(p.port, "GET", "/api/ui-state", "", p.auth, kstest::kWaitMs);
        EXPECT_EQ(read.body, "{}");
        const kstest::HttpReply write = p.post("/api/ui-state", "{\"mine\":1}");
        EXPECT_EQ(write.status, 409);
        EXPECT_NE(write.body.find(refusal), std::string::npos) << write.body;

        const std::string noteRefusal = memory + "/linked.md: it is another account's link to " + note;
        const kstest::HttpReply readNote =
            kstest::httpRequest(p.port, "GET", "/api/memory/read?file=linked.md", "", p.auth, kstest::kWaitMs);
        EXPECT_EQ(readNote.status, 409) << readNote.body;
        EXPECT_NE(readNote.body.find(noteRefusal), std::string::npos) << readNote.body;
        const kstest::HttpReply writeNote = p.post("/api/memory/write", "{\"file\":\"linked.md\",\"contents\":\"x\"}");
        EXPECT_EQ(writeNote.status, 409) << writeNote.body;
        EXPECT_NE(writeNote.body.find(noteRefusal), std::string::npos) << writeNote.body;
        p.endBy(SIGTERM);
        EXPECT_EQ(kstest::readFile(dots + "/ui-state.json"), theirState);
        EXPECT_EQ(kstest::readFile(note), "# kept\n");
        if (immutable.on) {
            EXPECT_EQ(kstest::readFile(store), stored.dump());
        }
    }
    {
        SCOPED_TRACE("the settings into their folder");
        kstest::RunningProgram p(l, ksjson::Json::object());
        ASSERT_EQ(::unlink((config + "/kestrova.json").c_str()), 0);
        ASSERT_EQ(::symlink((dots + "/kestrova.json").c_str(), (config + "/kestrova.json").c_str()), 0);
        EXPECT_EQ(refusalOf(l, p), "Kestrova: Could not use the settings file: " + dots +
                                       ": it belongs to another account (" + config + "/kestrova.json is a link to " +
                                       dots + "/kestrova.json). Link it only to a file of yours or root's, below "
                                       "folders that only you or root may change.\n");
        EXPECT_EQ(kstest::readFile(dots + "/kestrova.json"), theirSettings());
    }
}
