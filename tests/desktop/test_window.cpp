// Window host: the page view on a loopback server, its navigation policy,
// window state, window commands, closing, the website-data folders and the
// `/api/window` route.
#include "test_window_support.h"

#include "events.h"
#include "net.h"
#include "routes_window.h"
#include "util.h"

using kstest::EventLog;
using kstest::PageServer;
using kstest::pumpUntil;

namespace {

// Gives an empty string when there is no view or no title yet, so pumpUntil predicates can compare
// it without null checks.
std::string pageTitle(kswin::Host& host) {
    const gchar* t = host.view ? webkit_web_view_get_title(host.view) : nullptr;
    return t ? t : "";
}

// Like pageTitle: an empty string when there is no view or no address.
std::string pageUri(kswin::Host& host) {
    const gchar* u = host.view ? webkit_web_view_get_uri(host.view) : nullptr;
    return u ? u : "";
}

// Fire and forget: no callback, and the result is thrown away; the script's effects are seen only
// by pumping until they show.
void runScript(kswin::Host& host, const std::string& script) {
    webkit_web_view_evaluate_javascript(host.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

// Only the method and the body are set, which is what the window routes in these tests are given.
ksnet::Request requestWithBody(const std::string& body) {
    ksnet::Request req;
    req.method = "POST";
    req.body = body;
    return req;
}

// Delivers a made-up window-state event straight to the host's window, without going through the
// window manager, so the test controls both flags exactly.
void sendWindowState(kswin::Host& host, bool maximized, bool focused) {
    GdkEvent* ev = gdk_event_new(GDK_WINDOW_STATE);
    // gdk_event_free drops the event's reference to its window, so a reference is taken here to
    // balance it.
    ev->window_state.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(host.window)));
    // Both bits are always marked as changed, so the host has to compare against its own flags to
    // find out what really changed.
    ev->window_state.changed_mask =
        GdkWindowState(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FOCUSED);
    ev->window_state.new_window_state = GdkWindowState(
        (maximized ? GDK_WINDOW_STATE_MAXIMIZED : 0) | (focused ? GDK_WINDOW_STATE_FOCUSED : 0));
    gtk_widget_event(host.window, ev);
    gdk_event_free(ev);
}

// Live (not yet reaped or still running, but not zombie) child processes of
// this process whose name begins with "WebKit".
int webkitChildren() {
    int n = 0;
    // Gives -1 when /proc cannot be read, so a check for a count of 0 fails instead of passing.
    GDir* dir = g_dir_open("/proc", 0, nullptr);
    if (!dir) return -1;
    while (const gchar* name = g_dir_read_name(dir)) {
        // Each line has the form "pid (name) state ppid ..."; entries in /proc that are not
        // processes give text that the checks below skip.
        std::string stat = kstest::readFile(std::string("/proc/") + name + "/stat");
        // The last ')' is used because the process name itself may contain ')' or spaces.
        size_t close = stat.rfind(')');
        size_t open = stat.find('(');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
        // After ") " come the state letter and a space, so the state is at close+2 and the ppid
        // starts at close+4; for "7 (WebKitNetwork) S 42 ..." that gives 'S' and 42.
        char state = stat[close + 2];
        long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
        // Counts only live children of this process whose name starts with "WebKit"; zombies that
        // are still unreaped do not count.
        if (ppid == ::getpid() && state != 'Z' && stat.compare(open + 1, 6, "WebKit") == 0) ++n;
    }
    g_dir_close(dir);
    return n;
}

}  // namespace

TEST(WindowPolicy, OriginIsSchemeHostPortAndOneSlash) {
    // Keeps the scheme, host and port and at most one slash after them, so the query is dropped.
    EXPECT_EQ(kswin::originOf("http://127.0.0.1:4123/?token=abc"), "http://127.0.0.1:4123/");
    // An address without a path comes back unchanged, with no slash added.
    EXPECT_EQ(kswin::originOf("http://127.0.0.1:4123"), "http://127.0.0.1:4123");
    EXPECT_EQ(kswin::originOf("about:blank"), "about:blank");
}

TEST(WindowPolicy, PageNavigationTable) {
    using kswin::PageNavigation;
    // The origin ends in a slash, as originOf gives for the page's address.
    const std::string origin = "http://127.0.0.1:4123/";
    struct Case {
        const char* uri;
        bool newWindow;
        PageNavigation want;
    } cases[] = {
        {"http://127.0.0.1:4123/", false, PageNavigation::Allow},
        {"http://127.0.0.1:4123/other?x=1#f", false, PageNavigation::Allow},
        {"about:blank", false, PageNavigation::Allow},
        {"blob:http://127.0.0.1:4123/5e1f", false, PageNavigation::Allow},
        {"data:text/html,hi", false, PageNavigation::Allow},
        // Same host, another port: not the origin.
        {"http://127.0.0.1:4124/", false, PageNavigation::OpenExternally},
        {"https://example.org/", false, PageNavigation::OpenExternally},
        {"HTTPS://example.org/", false, PageNavigation::Refuse},
        {"mailto:someone@example.org", false, PageNavigation::Refuse},
        {"file:///etc/passwd", false, PageNavigation::Refuse},
        {"", false, PageNavigation::Refuse},
        // A new window never opens here, even on the origin.
        {"http://127.0.0.1:4123/page", true, PageNavigation::OpenExternally},
        {"https://example.org/", true, PageNavigation::OpenExternally},
        {"blob:http://127.0.0.1:4123/5e1f", true, PageNavigation::Refuse},
        {"data:text/html,hi", true, PageNavigation::Refuse},
        {"about:blank", true, PageNavigation::Refuse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.uri) + (c.newWindow ? " (new window)" : ""));
        // Each row gives an address, whether it asks for a new window, and the expected decision;
        // the scheme is matched by case, so "HTTPS" is refused while "https" opens externally.
        EXPECT_EQ(kswin::pageNavigation(origin, c.uri, c.newWindow), c.want);
    }
}

TEST(WindowRoute, WithoutWindowAnswers503) {
    ksnet::Response res;
    // With no host, both routes still take the request (return true) and answer 503 with the
    // standard error body.
    EXPECT_TRUE(handleWindowRoute(nullptr, requestWithBody("{\"cmd\":\"state\"}"), res));
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, ksnet::Response::error(503, "the window is not ready").body);

    ksnet::Response b;
    EXPECT_TRUE(handleBrowserRoute(nullptr, requestWithBody("{\"cmd\":\"navigate\"}"), b, {}));
    EXPECT_EQ(b.status, 503);
    EXPECT_EQ(b.body, ksnet::Response::error(503, "the window is not ready").body);
}

TEST(WindowRoute, StateAndCommandsOfAHost) {
    kswin::Host host;  // not created: the flags alone answer "state"
    ksnet::Response res;
    handleWindowRoute(&host, requestWithBody("{\"cmd\":\"state\"}"), res);
    EXPECT_EQ(res.status, 200);
    // A host that was never created reports active as true and maximized and frameless as false.
    EXPECT_EQ(res.body, "{\"active\":true,\"frameless\":false,\"maximized\":false,\"ok\":true}");

    host.maximized = true;
    host.active = false;
    // A byte-order mark in front and a CRLF at the end of the JSON are both accepted.
    handleWindowRoute(&host, requestWithBody("\xEF\xBB\xBF{\"cmd\":\"state\"}\r\n"), res);
    EXPECT_EQ(res.body, "{\"active\":false,\"frameless\":false,\"maximized\":true,\"ok\":true}");

    // Bodies that are empty, not JSON, an array, without cmd, with a number as cmd or with a
    // command: each gets a plain ok reply.
    for (const char* body : {"", "{}", "not json", "{\"cmd\":\"maximize\"}", "{\"cmd\":7}", "[1]"}) {
        SCOPED_TRACE(body);
        ksnet::Response r;
        r.status = 500;
        r.headers["x-old"] = "1";
        // The reply is built afresh: the 500 status and the earlier header are both replaced.
        EXPECT_TRUE(handleWindowRoute(&host, requestWithBody(body), r));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "{\"ok\":true}");
        EXPECT_TRUE(r.headers.empty());
    }
    // Without a window the posted commands do nothing.
    ASSERT_TRUE(kstest::pumpPosted());
    EXPECT_TRUE(host.maximized);

    EXPECT_EQ(kswin::windowState(nullptr).dump(),
              "{\"active\":true,\"frameless\":false,\"maximized\":false,\"ok\":true}");
    // The event carries the same fields as the state plus the type, with the keys in sorted order.
    EXPECT_EQ(windowStateEvent(host.maximized, host.active).dump(),
              "{\"active\":false,\"frameless\":false,\"maximized\":true,\"ok\":true,"
              "\"type\":\"window.state\"}");
}

TEST(WindowHost, LoadsThePageAndKeepsItOnItsOrigin) {
    KS_REQUIRE_DISPLAY();
    PageServer server, outside;
    server.page("/?token=t", "<html><head><title>home</title></head><body>"
                             "<script>fetch('/ping')</script></body></html>");
    server.page("/ping", "pong");
    server.page("/second?x=1", "<html><head><title>second</title></head></html>");
    outside.page("/outside", "<html><head><title>outside</title></head></html>");

    kswin::Host host;
    std::string err;
    ASSERT_TRUE(host.create(kstest::hostOptions(server.url("/?token=t")), err)) << err;
    // Waits for both the title and the page's fetch, so the page's script has run and reached its
    // own server.
    ASSERT_TRUE(pumpUntil([&] { return pageTitle(host) == "home" && server.asked("/ping"); }));

    // Another path of the origin loads in place.
    runScript(host, "location.href = '/second?x=1'");
    ASSERT_TRUE(pumpUntil([&] { return pageTitle(host) == "second"; }));
    EXPECT_EQ(pageUri(host), server.url("/second?x=1"));

    // The same host on another port is elsewhere: the desktop's browser gets it.
    std::string away = outside.url("/outside");
    runScript(host, "location.href = '" + away + "'");
    ASSERT_TRUE(pumpUntil([&] { return kstest::browserLog().find(away) != std::string::npos; }));

    // Links that ask for a new window open in the desktop's browser, even on
    // the origin; a new window of another scheme, or a mail link, opens nothing.
    runScript(host,
              "document.body.innerHTML = '"
              "<a href=\"/third\" target=\"_blank\" style=\"display:block;height:100px\">a</a>"
              "<a href=\"data:text/html,hi\" target=\"_blank\" style=\"display:block;height:100px\">b</a>"
              "<a href=\"mailto:someone@example.org\" style=\"display:block;height:100px\">c</a>"
              "'; document.body.style.margin = '0'; document.title = 'links'");
    ASSERT_TRUE(pumpUntil([&] { return pageTitle(host) == "links"; }));
    // The click is repeated until the first link shows up in the browser log, since the view may
    // not take input at once.
    ASSERT_TRUE(kstest::clickUntil(host.view, 50, 50, [&] {
        return kstest::browserLog().find(server.url("/third")) != std::string::npos;
    }));
    // Neither of these two clicks is expected to leave any trace, so there is nothing to wait for
    // here.
    kstest::clickAt(host.view, 50, 150);
    kstest::clickAt(host.view, 50, 250);
    // The next web address shows the two clicks were decided first.
    runScript(host, "location.href = 'https://example.invalid/last'");
    ASSERT_TRUE(pumpUntil([&] {
        return kstest::browserLog().find("https://example.invalid/last") != std::string::npos;
    }));
    std::string log = kstest::browserLog();
    EXPECT_EQ(log.find("mailto:"), std::string::npos) << log;
    EXPECT_EQ(log.find("data:"), std::string::npos) << log;

    // A stray load would come from the web process, which no marker follows.
    kstest::pumpFor(kstest::kQuietMs);
    // The view is still on the second page: the address on another port, the new-window link and
    // the refused links never loaded inside it.
    EXPECT_EQ(pageUri(host), server.url("/second?x=1"));
    EXPECT_FALSE(outside.asked("/outside"));
    EXPECT_FALSE(server.asked("/third"));
}

TEST(WindowHost, WindowStateChangesGiveOneEventEach) {
    KS_REQUIRE_DISPLAY();
    PageServer server;
    server.page("/", "<html><head><title>home</title></head></html>");
    kswin::Host host;
    EventLog log;
    // The log is attached before the window is created, so it sees every event the host sends.
    log.attach(host);
    std::string err;
    ASSERT_TRUE(host.create(kstest::hostOptions(server.url("/")), err)) << err;
    ASSERT_TRUE(pumpUntil([&] { return pageTitle(host) == "home"; }));
    // Lets the window manager's own first state changes, if it sends any,
    // pass before the log is cleared: no marker follows them.
    kstest::pumpFor(kstest::kQuietMs);

    // The flags are read after the window manager has settled, and every step below is relative to
    // them.
    bool m = host.maximized, a = host.active;
    log.events.clear();
    log.texts.clear();

    // The mask names both bits, but since the state is the same no event is sent.
    sendWindowState(host, m, a);  // changes nothing
    EXPECT_TRUE(log.events.empty());

    sendWindowState(host, !m, a);  // maximized alone
    ASSERT_EQ(log.texts.size(), 1u);
    // The text matches windowStateEvent of the host's flags as they are now, so the flags are
    // updated before the event goes out.
    EXPECT_EQ(log.texts[0], windowStateEvent(host.maximized, host.active).dump());
    EXPECT_EQ(log.events[0]["maximized"].boolean, !m);
    EXPECT_EQ(log.events[0]["active"].boolean, a);

    sendWindowState(host, !m, !a);  // focus alone
    ASSERT_EQ(log.texts.size(), 2u);
    EXPECT_EQ(log.texts[1], "{\"active\":" + std::string(!a ? "true" : "false") +
                                ",\"frameless\":false,\"maximized\":" + (!m ? "true" : "false") +
                                ",\"ok\":true,\"type\":\"window.state\"}");

    ksnet::Response res;
    handleWindowRoute(&host, requestWithBody("{\"cmd\":\"state\"}"), res);
    EXPECT_EQ(res.body, kswin::windowState(&host).dump());
    // The flag that the route reports is the one the last event set.
    EXPECT_EQ(host.maximized.load(), !m);
}

TEST(WindowHost, ClosingRunsTheHookOnceAndEndsTheLoop) {
    KS_REQUIRE_DISPLAY();
    PageServer server;
    server.page("/", "<html><head><title>home</title></head></html>");
    kswin::Host host;
    int closes = 0;
    host.onClose = [&] { ++closes; };
    std::string err;
    ASSERT_TRUE(host.create(kstest::hostOptions(server.url("/")), err)) << err;

    // The close button and /api/shutdown at once, from another thread.
    std::thread other([&] {
        // Two quits and a close command come from another thread before the loop runs; together
        // they may run the close hook only once.
        host.quit();
        ksnet::Response res;
        handleWindowRoute(&host, requestWithBody("{\"cmd\":\"close\"}"), res);
        host.quit();
    });
    other.join();
    // A guard so a broken close cannot hang the test.
    guint guard = g_timeout_add(kstest::kWaitMs, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; },
                                nullptr);
    // run gives 0 once the close has ended the loop.
    EXPECT_EQ(host.run(), 0);
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(host.closing);
    EXPECT_EQ(host.window, nullptr);  // GTK destroyed it
    if (closes == 1) g_source_remove(guard);

    // Once closing, commands do nothing and a second close runs nothing.
    host.windowCommand("maximize");
    host.quit();
    host.handleClose();
    ASSERT_TRUE(kstest::pumpPosted());
    EXPECT_EQ(closes, 1);
}

// A modal window of ours holds the input (GTK then drops close requests for
// the main window): "close" still closes, and so does a later close.
TEST(WindowHost, AModalWindowDoesNotSwallowTheClose) {
    KS_REQUIRE_DISPLAY();
    kswin::Host host;
    int closes = 0;
    host.onClose = [&] { ++closes; };
    std::string err;
    ASSERT_TRUE(host.create(kstest::hostOptions("about:blank"), err)) << err;
    // A modal window that is transient for the main window takes the grab, which the assert below
    // checks.
    GtkWidget* modal = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_transient_for(GTK_WINDOW(modal), GTK_WINDOW(host.window));
    gtk_window_set_modal(GTK_WINDOW(modal), TRUE);
    gtk_widget_show(modal);
    ASSERT_EQ(gtk_grab_get_current(), modal);

    ksnet::Response res;
    // The close command comes while the modal window holds the grab.
    handleWindowRoute(&host, requestWithBody("{\"cmd\":\"close\"}"), res);
    guint guard = g_timeout_add(kstest::kWaitMs, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; },
                                nullptr);
    EXPECT_EQ(host.run(), 0);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(host.window, nullptr);
    if (closes == 1) g_source_remove(guard);
    // The modal window outlives the host's window and is destroyed here.
    gtk_widget_destroy(modal);
}

TEST(WindowHost, MakesItsWebsiteDataFoldersAndStartsWithoutAnIcon) {
    KS_REQUIRE_DISPLAY();
    kstest::TempDir own;
    // A folder with a .png name, so loading the icon from it fails.
    own.mkdir("a-folder.png");
    {
        kswin::Host host;
        kswin::HostOptions o = kstest::hostOptions("about:blank");
        o.iconPath = own.at("a-folder.png");  // a folder: icon name only
        std::string err;
        ASSERT_TRUE(host.create(o, err)) << err;
        EXPECT_NE(host.view, nullptr);
        EXPECT_NE(host.context, nullptr);
        // When no icon file can be loaded, the window falls back to the icon name.
        EXPECT_STREQ(gtk_window_get_icon_name(GTK_WINDOW(host.window)), "kestrova");
        // Without dataDir, the host creates its website data and cache folders under the data and
        // cache folders of windowEnv.
        EXPECT_TRUE(ksutil::dirExists(kstest::windowEnv().at("data/kestrova/webview")));
        EXPECT_TRUE(ksutil::dirExists(kstest::windowEnv().at("cache/kestrova/webview")));
    }
    {
        kswin::Host host;
        kswin::HostOptions o = kstest::hostOptions("about:blank");
        // A given dataDir is created; a missing icon file does not make create fail.
        o.dataDir = own.at("site-data");
        o.iconPath = own.at("missing.png");
        std::string err;
        ASSERT_TRUE(host.create(o, err)) << err;
        EXPECT_TRUE(ksutil::dirExists(own.at("site-data")));
    }
}

TEST(WindowHost, DestroyingTheHostRemovesItsSocketFile) {
    KS_REQUIRE_DISPLAY();
    // The path is taken before the host exists, and the host must listen on that same path.
    std::string sock = kswin::instanceSocketPath();
    {
        kswin::Host host;
        std::string err;
        ASSERT_TRUE(host.create(kstest::hostOptions("about:blank"), err)) << err;
        EXPECT_GE(host.listenFd, 0);
        EXPECT_EQ(host.socketPath, sock);
        struct stat st;
        ASSERT_EQ(::stat(sock.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
    }
    struct stat st;
    // Once the host is destroyed, nothing is left at the socket path.
    EXPECT_NE(::stat(sock.c_str(), &st), 0);
}

TEST(WindowHost, DestroyingTheHostEndsItsWebProcesses) {
    KS_REQUIRE_DISPLAY();
    PageServer server;
    server.page("/", "<html><head><title>home</title></head></html>");
    {
        kswin::Host host;
        std::string err;
        ASSERT_TRUE(host.create(kstest::hostOptions(server.url("/")), err)) << err;
        ASSERT_TRUE(pumpUntil([&] { return pageTitle(host) == "home"; }));
        // Navigating the browser panel starts its own view, whose web context runs processes of
        // its own next to the page's.
        host.browserCommand("{\"cmd\":\"navigate\",\"url\":\"" + server.url("/") + "\"}");
        ASSERT_TRUE(pumpUntil([&] {
            const gchar* t = host.browserView ? webkit_web_view_get_title(host.browserView) : nullptr;
            return t && std::string(t) == "home";
        }));
        // While the host lives, at least one WebKit helper process is a child of this test.
        EXPECT_GT(webkitChildren(), 0);
    }
    // The web contexts (the page's, the panel's) go with the host, and with
    // them the processes they ran.
    EXPECT_TRUE(pumpUntil([] { return webkitChildren() == 0; })) << webkitChildren();
}
