// The whole program under a display: it starts from a temporary flat layout,
// serves its page in the window, answers the shell routes, and on
// /api/shutdown closes within a few seconds leaving no process behind.
#include "display.h"
#include "eventually.h"
#include "fixture.h"
#include "http_client.h"
#include "json.h"
#include "proc.h"
#include "process_tree.h"
#include "program_layout.h"
#include "util.h"
#include "x11_windows.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace {

#define REQUIRE_DISPLAY() KS_REQUIRE_DISPLAY_WHEN(kstest::displayOpens())

// The page reports that it loaded by storing its own state through the
// token it was given, once its event socket has opened (or failed to): both
// carry the page's own Origin, which the server must accept.
const char* kPage = R"(<!doctype html><html><body>page
<script>
const token = new URLSearchParams(location.search).get('token');
const report = (ws) => fetch('/api/ui-state?token=' + token,
    {method: 'POST', body: JSON.stringify({loaded: location.pathname, ws: ws})});
const socket = new WebSocket('ws://' + location.host + '/ws?token=' + token);
socket.onopen = () => report(true);
socket.onerror = () => report(false);
</script></body></html>)";

// Whether any process is left in the process group pgid.
bool groupAlive(int pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

// The real program started in a layout, found through its session file.
struct Running {
    int pid = -1;
    int port = 0;
    std::string token;
    int status = 0;
    bool reaped = false;

    ~Running() {
        if (pid > 0 && !reaped) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }

    bool reap() {
        if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
        return reaped;
    }

    std::map<std::string, std::string> auth() const { return {{"x-kestrova-token", token}}; }

    void start(const kstest::ProgramLayout& l, const std::string& args) {
        ksproc::Child child;
        std::string err;
        ASSERT_TRUE(ksproc::spawnPiped("exec " + ksproc::quote(l.program) + " " + args + " >/dev/null 2>&1",
                                       l.t.path(), l.env, false, child, err))
            << err;
        child.stdoutFd.reset();
        child.stderrFd.reset();
        pid = child.pid;
        ASSERT_TRUE(kstest::eventually([&] { return !kstest::readFile(l.sessionFile()).empty() || reap(); },
                                            kstest::kProgramStartMs));
        ASSERT_FALSE(reaped) << "the program ended early with status " << status;
        std::string url = kstest::readFile(l.sessionFile());
        char text[64] = {0};
        ASSERT_EQ(std::sscanf(url.c_str(), "http://127.0.0.1:%d/?token=%48s", &port, text), 2) << url;
        token = text;
    }

    // The program ends by itself (within seconds; the bound allows for a busy
    // machine and a sanitizer build), with exit code 0, and
    // takes every process it started (WebKit's helpers) with it.
    void expectCleanExit(const std::string& how) {
        EXPECT_TRUE(kstest::eventually([&] { return reap(); }, kstest::kProgramExitMs)) << "still running after " << how;
        if (!reaped) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            reaped = true;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << how << ": status " << status;
        // Helpers that outlived the program and became ours (adoptOrphans)
        // are reaped here, or they would count as left behind.
        auto groupGone = [&] {
            while (::waitpid(-pid, nullptr, WNOHANG) > 0) {
            }
            return !groupAlive(pid);
        };
        EXPECT_TRUE(kstest::eventually(groupGone, kstest::kProgramExitMs))
            << kstest::shOut("ps -o pid,pgid,args -g " + std::to_string(pid));
        if (groupAlive(pid)) ::kill(-pid, SIGKILL);
    }
};

}  // namespace

TEST(ProgramWindow, StartsServesAndClosesCleanly) {
    REQUIRE_DISPLAY();
    kstest::ProgramLayout l(kPage);
    l.t.mkdir("proj/src");
    // "proj" is relative: it is resolved against OWD.
    Running p;
    ASSERT_NO_FATAL_FAILURE(p.start(l, "proj"));
    int port = p.port;
    struct stat st;
    ASSERT_EQ(::stat(l.sessionFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(p.token.size(), 48u);
    std::map<std::string, std::string> auth = p.auth();

    // The settings were created, with the bound port written back.
    std::string settings = kstest::readFile(l.configFolder() + "/kestrova.json");
    EXPECT_NE(settings.find("\"bridgePort\":" + std::to_string(port)), std::string::npos) << settings;

    // The window's page loaded and spoke to the server with its token.
    EXPECT_TRUE(kstest::eventually([&] { return !kstest::readFile(l.configFolder() + "/ui-state.json").empty(); }));
    EXPECT_EQ(kstest::readFile(l.configFolder() + "/ui-state.json"), "{\"loaded\":\"/\",\"ws\":true}");

    // Another origin is refused even with the token; the page's own passes.
    std::map<std::string, std::string> foreign = auth;
    foreign["Origin"] = "http://localhost:" + std::to_string(port);
    kstest::HttpReply refused = kstest::httpRequest(port, "GET", "/api/ui-state", "", foreign);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "{\"ok\":false,\"error\":\"cross-origin request refused\"}");
    std::map<std::string, std::string> own = auth;
    own["Origin"] = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(kstest::httpRequest(port, "GET", "/api/ui-state", "", own).status, 200);

    // The command-line folder became a root and waits for the page, which
    // does not ask for it: the first /api/state hands it out, once.
    kstest::HttpReply r = kstest::httpRequest(port, "GET", "/api/state", "", auth);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(ksjson::Json::parse(r.body)["pendingOpen"].dump(), "[{\"directory\":true,\"path\":\"proj\"}]");
    r = kstest::httpRequest(port, "GET", "/api/state", "", auth);
    EXPECT_EQ(ksjson::Json::parse(r.body)["pendingOpen"].dump(), "[]");
    settings = kstest::readFile(l.configFolder() + "/kestrova.json");
    EXPECT_NE(settings.find("\"path\":\"" + l.t.at("proj") + "\""), std::string::npos) << settings;

    r = kstest::httpRequest(port, "POST", "/api/window", "{\"cmd\":\"state\"}", auth);
    EXPECT_EQ(r.status, 200);
    ksjson::Json win = ksjson::Json::parse(r.body);
    EXPECT_TRUE(win["ok"].boolean);
    EXPECT_FALSE(win["frameless"].boolean);
    EXPECT_FALSE(win.has("type"));

    r = kstest::httpRequest(port, "POST", "/api/shutdown", "", auth);
    EXPECT_EQ(r.status, 200);
    p.expectCleanExit("/api/shutdown");
    // The single-instance socket is gone with the window.
    EXPECT_FALSE(ksutil::fileExists(l.t.at("runtime/kestrova-" + std::to_string(::getuid()) + ".sock")));
}

// A close while the folder chooser is open ends the chooser, whose request
// answers as cancelled, and then closes: by the window route, by
// /api/shutdown and by the title bar's close button alike.
TEST(ProgramWindow, ClosingEndsAnOpenFolderChooser) {
    REQUIRE_DISPLAY();
    kstest::adoptOrphans();
    const char* ways[] = {"/api/window close", "/api/shutdown", "close button"};
    for (const std::string way : ways) {
        SCOPED_TRACE(way);
        kstest::ProgramLayout l(kPage);
        // The chooser makes GLib outgrow its start-up quark table, which it
        // never frees; the suppression of that leak needs whole stacks.
        if (const char* asan = std::getenv("ASAN_OPTIONS"))
            l.env["ASAN_OPTIONS"] = std::string(asan) + ":fast_unwind_on_malloc=0";
        Running p;
        ASSERT_NO_FATAL_FAILURE(p.start(l, ""));
        kstest::HttpReply picked;
        std::thread picker([&] {
            kstest::HttpClient c(p.port);
            c.sendRaw(kstest::buildRequest("POST", "/api/shell/pick-folder", "", p.auth()));
            picked = c.readReply();
        });
        const std::string chooser = "Open a folder in Kestrova";
        bool shown = kstest::eventually([&] { return !kstest::viewableWindowsTitled(chooser, p.pid).empty(); });
        EXPECT_TRUE(shown) << "the folder chooser never showed";
        if (way == "close button") {
            std::vector<unsigned long> main = kstest::viewableWindowsTitled("Kestrova", p.pid);
            EXPECT_EQ(main.size(), 1u);
            if (!main.empty()) {
                EXPECT_TRUE(kstest::sendCloseButton(main[0]));
            }
        } else {
            std::string path = way == "/api/shutdown" ? "/api/shutdown" : "/api/window";
            std::string body = way == "/api/shutdown" ? "" : "{\"cmd\":\"close\"}";
            kstest::HttpReply r = kstest::httpRequest(p.port, "POST", path, body, p.auth());
            EXPECT_EQ(r.status, 200);
        }
        p.expectCleanExit(way);
        picker.join();
        EXPECT_EQ(picked.status, 200);
        EXPECT_EQ(picked.body, "{\"ok\":true,\"path\":\"\"}");
        EXPECT_TRUE(kstest::noChildrenLeft()) << kstest::shOut("ps -ef");
    }
}
