// Browser panel: commands, placement, reports and "browser.event", the
// `/api/browser` route, pages from a loopback server of the test's own.
#include "test_window_support.h"

#include "events.h"
#include "net.h"
#include "routes_window.h"

using kstest::EventLog;
using kstest::PageServer;
using kstest::pumpUntil;

namespace {

// The body's zero margin puts content at the panel's top-left corner, so the click at 50,50 in the
// new-window test lands on the 400-pixel-high link block.
std::string page(const std::string& title, const std::string& body = "") {
    return "<html><head><title>" + title + "</title></head><body style=\"margin:0\">" + body +
           "</body></html>";
}

// Gives "" both when no panel has been made and when WebKit reports no URI yet, so callers can
// compare against a std::string without a null check.
std::string panelUri(kswin::Host& host) {
    const gchar* u = host.browserView ? webkit_web_view_get_uri(host.browserView) : nullptr;
    return u ? u : "";
}

// The last browser event once the panel has settled on `url`.
bool settledOn(const EventLog& log, const std::string& url) {
    // Only the newest "browser.event" counts, so an older settled report is ignored once a newer
    // one arrives; an empty log means the panel has not reported yet.
    auto events = log.ofType("browser.event");
    if (events.empty()) return false;
    const ksjson::Json& last = events.back();
    // Settled means an exact URL match, "loading" present as a real boolean set to false (a
    // missing key fails the type check), and a non-empty title, which rules out a finished report
    // sent before the title arrived.
    return last["url"].asString() == url && last["loading"].type == ksjson::Json::Bool &&
           !last["loading"].boolean && !last["title"].asString().empty();
}

// The route handler reads only the method and body here; every other request field keeps its
// default.
ksnet::Request requestWithBody(const std::string& body) {
    ksnet::Request req;
    req.method = "POST";
    req.body = body;
    return req;
}

// Tests register the server's pages, then call start(), then send commands; the panel itself is
// made only by the first accepted navigate.
struct PanelFixture {
    PageServer server;
    kswin::Host host;
    EventLog log;
    bool ready = false;

    void start() {
        // The log is attached before create() so that reports made while the host is being built
        // are recorded too.
        log.attach(host);
        std::string err;
        ready = host.create(kstest::hostOptions("about:blank"), err);
        // A failed ASSERT leaves only start(), so tests wrap the call in ASSERT_NO_FATAL_FAILURE
        // to stop the test as well.
        ASSERT_TRUE(ready) << err;
    }
    void navigate(const std::string& url) {
        // The URL is pasted into the JSON unescaped, which works only for URLs without quotes or
        // backslashes; the loopback URLs used here have neither.
        host.browserCommand("{\"cmd\":\"navigate\",\"url\":\"" + url + "\"}");
    }
};

}  // namespace

TEST(BrowserBounds, NumbersAreTruncatedClampedAndDecideVisibility) {
    kswin::Host host;  // no window needed: bounds wait for the panel
    // Expected fields after each command: x, y, width and height as truncated toward zero and
    // clamped to ±16384, and whether the panel counts as visible.
    struct Case {
        const char* json;
        int x, y, w, h;
        bool visible;
    } cases[] = {
        {R"({"cmd":"bounds","x":10.9,"y":-0.5,"w":300,"h":200,"visible":true})", 10, 0, 300, 200, true},
        {R"({"cmd":"bounds","visible":true})", 0, 0, 0, 0, false},
        {R"({"cmd":"bounds","x":1,"y":2,"w":4,"h":100,"visible":true})", 1, 2, 4, 100, false},
        {R"({"cmd":"bounds","w":100,"h":4.9,"visible":true})", 0, 0, 100, 4, false},
        {R"({"cmd":"bounds","w":5,"h":5,"visible":true})", 0, 0, 5, 5, true},
        {R"({"cmd":"bounds","w":300,"h":200,"visible":false})", 0, 0, 300, 200, false},
        {R"({"cmd":"bounds","w":300,"h":200,"visible":"true"})", 0, 0, 300, 200, false},
        {R"({"cmd":"bounds","x":"5","w":"300","h":200,"visible":true})", 0, 0, 0, 200, false},
        {R"({"cmd":"bounds","x":-7.99,"y":3,"w":-50,"h":60,"visible":true})", -7, 3, -50, 60, false},
        // Out of range: clamped, and a panel that large stays hidden.
        {R"({"cmd":"bounds","x":1e300,"y":-1e300,"w":300,"h":200,"visible":true})", 16384, -16384, 300, 200, true},
        {R"({"cmd":"bounds","x":0,"y":0,"w":1e12,"h":200,"visible":true})", 0, 0, 16384, 200, false},
        {R"({"cmd":"bounds","x":0,"y":0,"w":300,"h":4294967296,"visible":true})", 0, 0, 300, 16384, false},
    };
    // All cases share one host, and a field missing from a command resets to 0 rather than keeping
    // the earlier value: after 10,0,300,200 the bare {"visible":true} gives 0,0,0,0 and hidden.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // runBrowserCommand applies the command on the spot; browserCommand and the route only
        // take effect once posted work is pumped.
        host.runBrowserCommand(c.json);
        EXPECT_EQ(host.browserX, c.x);
        EXPECT_EQ(host.browserY, c.y);
        EXPECT_EQ(host.browserWidth, c.w);
        EXPECT_EQ(host.browserHeight, c.h);
        EXPECT_EQ(host.browserVisible, c.visible);
    }
    // Other commands without a panel, and text that is no command, do nothing.
    for (const char* json : {R"({"cmd":"back"})", R"({"cmd":"devtools"})", "nonsense", "[1,2]",
                             R"({"cmd":"navigate","url":"file:///etc/hostname"})"}) {
        SCOPED_TRACE(json);
        host.runBrowserCommand(json);
        // The refused file: URL leaves no pending URL either, so it is dropped before anything is
        // queued for a panel.
        EXPECT_EQ(host.browserView, nullptr);
        EXPECT_EQ(host.pendingBrowserUrl, "");
    }
}

TEST(BrowserRoute, ExternalAddressesAndCommands) {
    std::vector<std::string> opened;
    // Collects the URLs instead of launching anything, so the test can check exactly what would be
    // opened.
    auto open = [&](const std::string& url) { opened.push_back(url); };
    struct Case {
        const char* body;
        int status;
    } refused[] = {
        {R"({"cmd":"external","url":"HTTPS://example.org/"})", 400},
        {R"({"cmd":"external","url":"ftp://example.org/"})", 400},
        {R"({"cmd":"external","url":"file:///etc/passwd"})", 400},
        {R"({"cmd":"external"})", 400},
        {R"({"cmd":"external","url":7})", 400},
    };
    // Scheme matching is case-sensitive ("HTTPS" is refused), and a missing or non-string url gets
    // the same 400 as a wrong scheme.
    for (const Case& c : refused) {
        SCOPED_TRACE(c.body);
        ksnet::Response res;
        // The handler returns true even when it refuses, and a null host is acceptable because
        // "external" never touches the window.
        EXPECT_TRUE(handleBrowserRoute(nullptr, requestWithBody(c.body), res, open));
        EXPECT_EQ(res.status, c.status);
        // The body is compared with what Response::error builds, so the test does not depend on
        // how the error JSON is laid out.
        EXPECT_EQ(res.body, ksnet::Response::error(400, "only web addresses can be opened").body);
    }
    EXPECT_TRUE(opened.empty());

    // "external" needs no window.
    ksnet::Response res;
    // The space is passed on unchanged; the route does not encode the address.
    handleBrowserRoute(nullptr, requestWithBody(R"({"cmd":"external","url":"https://example.org/a b"})"),
                       res, open);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{\"ok\":true}");
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/a b"});

    // Other commands go to the host's GTK thread; the reply does not wait.
    kswin::Host host;
    // A host that was never created still stores bounds; they wait until a panel exists.
    handleBrowserRoute(&host, requestWithBody(R"({"cmd":"bounds","x":3,"y":4,"w":50,"h":60,"visible":true})"),
                       res, open);
    EXPECT_EQ(res.body, "{\"ok\":true}");
    // The reply has already been sent while browserX is still 0, which shows that the command was
    // only posted.
    EXPECT_EQ(host.browserX, 0);
    // pumpUntil runs the main loop until the posted command has applied x=3.
    ASSERT_TRUE(pumpUntil([&] { return host.browserX == 3; }));
    EXPECT_TRUE(host.browserVisible);
    // Unknown command names are not checked by the route and still get the ok reply.
    handleBrowserRoute(&host, requestWithBody("{\"cmd\":\"whatever\"}"), res, open);
    EXPECT_EQ(res.body, "{\"ok\":true}");
}

TEST(BrowserEvent, ReportTextBecomesAnEvent) {
    // The dump lists keys in byte order, with "type" added among the report's own keys.
    EXPECT_EQ(browserEventFromReport(
                  R"({"canBack":false,"canForward":false,"kind":"state","loading":true,"url":"http://a/"})")
                  .dump(),
              R"({"canBack":false,"canForward":false,"kind":"state","loading":true,"type":"browser.event","url":"http://a/"})");
    // A report that is not a JSON object still yields a bare event, so a malformed report never
    // drops the event.
    EXPECT_EQ(browserEventFromReport("not json").dump(), R"({"type":"browser.event"})");
    EXPECT_EQ(browserEventFromReport("[1]").dump(), R"({"type":"browser.event"})");
}

TEST(BrowserPanel, FirstNavigateMakesAHiddenPanelThatBoundsPlace) {
    KS_REQUIRE_DISPLAY();
    PanelFixture f;
    f.server.page("/a", page("Page A"));
    f.server.page("/b", page("Page B"));
    ASSERT_NO_FATAL_FAILURE(f.start());

    f.navigate(f.server.url("/a"));
    ASSERT_TRUE(pumpUntil([&] { return settledOn(f.log, f.server.url("/a")); }));
    ASSERT_NE(f.host.browserView, nullptr);
    // Navigating alone creates the panel hidden; only a bounds command shows it.
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(f.host.browserView)));
    // The pending URL is cleared once the panel exists and has loaded it.
    EXPECT_EQ(f.host.pendingBrowserUrl, "");

    // Every event is a panel report with its "type", keys in byte order.
    bool sawTitle = false;
    for (size_t i = 0; i < f.log.events.size(); ++i) {
        const ksjson::Json& e = f.log.events[i];
        EXPECT_EQ(e["type"].asString(), "browser.event");
        EXPECT_EQ(e["kind"].asString(), "state");
        EXPECT_FALSE(e["canBack"].boolean);
        EXPECT_FALSE(e.has("error"));
        // events[i] and texts[i] are the same event, so this checks that the text sent matches a
        // sorted re-dump of the parsed object.
        EXPECT_EQ(e.dump(), f.log.texts[i]);
        if (e["title"].asString() == "Page A") sawTitle = true;
    }
    EXPECT_TRUE(sawTitle);

    // The x of 10.9 is truncated, so the panel is expected at x=10.
    f.host.browserCommand(R"({"cmd":"bounds","x":10.9,"y":20,"w":300,"h":200,"visible":true})");
    ASSERT_TRUE(pumpUntil([&] {
        GtkWidget* panel = GTK_WIDGET(f.host.browserView);
        GtkAllocation a;
        gtk_widget_get_allocation(panel, &a);
        int x = -1, y = -1;
        // The position is measured relative to host.overlay, the container the panel is placed in.
        gtk_widget_translate_coordinates(panel, f.host.overlay, 0, 0, &x, &y);
        return gtk_widget_get_visible(panel) && x == 10 && y == 20 && a.width == 300 &&
               a.height == 200;
    }));
    // Hidden again, with a width of 0: still an allocation of at least 1 by 1.
    f.host.browserCommand(R"({"cmd":"bounds","x":5,"y":5,"w":0,"h":0,"visible":false})");
    ASSERT_TRUE(pumpUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(f.host.browserView)); }));

    // History: back and forward move through it, and the reports follow.
    f.navigate(f.server.url("/b"));
    ASSERT_TRUE(pumpUntil([&] { return settledOn(f.log, f.server.url("/b")); }));
    EXPECT_TRUE(f.log.ofType("browser.event").back()["canBack"].boolean);
    f.host.browserCommand(R"({"cmd":"back"})");
    // Going back must both settle on /a and enable forward, because /b is now ahead in the
    // history.
    ASSERT_TRUE(pumpUntil([&] {
        return settledOn(f.log, f.server.url("/a")) &&
               f.log.ofType("browser.event").back()["canForward"].boolean;
    }));
    f.host.browserCommand(R"({"cmd":"forward"})");
    ASSERT_TRUE(pumpUntil([&] { return settledOn(f.log, f.server.url("/b")); }));
    f.host.browserCommand(R"({"cmd":"reload"})");
    // The test first waits for a loading report, because settledOn /b already held after forward
    // and alone would not prove that the reload ran.
    ASSERT_TRUE(pumpUntil([&] {
        auto e = f.log.ofType("browser.event");
        return e.back()["loading"].boolean;
    }));
    ASSERT_TRUE(pumpUntil([&] { return settledOn(f.log, f.server.url("/b")); }));
}

TEST(BrowserPanel, BackAtTheStartChangesNothing) {
    KS_REQUIRE_DISPLAY();
    PanelFixture f;
    f.server.page("/a", page("Page A"));
    ASSERT_NO_FATAL_FAILURE(f.start());
    f.navigate(f.server.url("/a"));
    ASSERT_TRUE(pumpUntil([&] { return settledOn(f.log, f.server.url("/a")); }));
    f.host.browserCommand(R"({"cmd":"back"})");
    f.navigate(f.server.url("/a"));  // a marker that the back was carried out
    // Commands run in order, so once this navigate has settled, the back sent before it has been
    // processed.
    ASSERT_TRUE(pumpUntil([&] { return f.server.asked("/a") && settledOn(f.log, f.server.url("/a")); }));
    // A late load of the web process would follow no marker.
    kstest::pumpFor(kstest::kQuietMs);
    // The panel stays on /a after the quiet wait: a back with nothing earlier did not move it.
    EXPECT_EQ(panelUri(f.host), f.server.url("/a"));
}

TEST(BrowserPanel, AnUnreachablePageIsReportedOnceAndAStopIsNot) {
    KS_REQUIRE_DISPLAY();
    PanelFixture f;
    f.server.page("/ok", page("Fine"));
    // The title arrives ahead of 8192 padding bytes, so the panel reports "Slow" while the load is
    // still running.
    f.server.page("/slow", PageServer::kHold + "<html><head><title>Slow</title></head><body>" +
                                 std::string(8192, ' ') + "partial");
    ASSERT_NO_FATAL_FAILURE(f.start());
    // The error report must carry exactly this text.
    const std::string kError = "The page could not be reached. Check the address or your connection.";
    // Counts error reports, checking the text of each one as it goes.
    auto errors = [&] {
        int n = 0;
        for (const auto& e : f.log.ofType("browser.event"))
            if (e.has("error")) {
                EXPECT_EQ(e["error"].asString(), kError);
                ++n;
            }
        return n;
    };
    auto lastLoading = [&] {
        auto e = f.log.ofType("browser.event");
        return !e.empty() && e.back()["loading"].boolean;
    };

    // closedPort() gives a port with nothing listening, so the connection fails instead of
    // loading.
    f.navigate("http://127.0.0.1:" + std::to_string(kstest::closedPort()) + "/");
    // The failure must give exactly one error and end with loading false.
    ASSERT_TRUE(pumpUntil([&] { return errors() == 1 && !lastLoading(); }));

    // A page that never finishes loading: stopping it is no error.
    std::string slow = f.server.url("/slow");
    f.navigate(slow);
    bool gotSlow = pumpUntil([&] {
        auto e = f.log.ofType("browser.event");
        return e.back()["title"].asString() == "Slow" && e.back()["loading"].boolean;
    });
    ASSERT_TRUE(gotSlow);
    f.host.browserCommand(R"({"cmd":"stop"})");
    // Stop must end the load without adding an error; the final count confirms it.
    ASSERT_TRUE(pumpUntil([&] { return !lastLoading(); }));
    f.navigate(f.server.url("/ok"));
    ASSERT_TRUE(pumpUntil([&] { return settledOn(f.log, f.server.url("/ok")); }));
    // Still one: neither the stop nor the later good page added an error.
    EXPECT_EQ(errors(), 1);
}

TEST(BrowserPanel, NavigationRefusesOtherSchemes) {
    KS_REQUIRE_DISPLAY();
    PanelFixture f;
    f.server.page("/a", page("Page A"));
    ASSERT_NO_FATAL_FAILURE(f.start());

    for (const char* url : {"file:///etc/hostname", "javascript:alert(1)", "/relative", "HTTP://example.org/",
                            "about:blank", "data:text/html,hi"}) {
        f.navigate(url);
    }
    f.host.browserCommand(R"({"cmd":"navigate","url":42})");
    // pumpPosted runs the posted commands, so the checks below see their effect.
    ASSERT_TRUE(kstest::pumpPosted());
    EXPECT_EQ(f.host.browserView, nullptr);  // no panel was made for any of them
    EXPECT_TRUE(f.log.events.empty());

    f.navigate(f.server.url("/a"));
    ASSERT_TRUE(pumpUntil([&] { return settledOn(f.log, f.server.url("/a")); }));
    // Once a panel exists, a refused navigate is still ignored; the reload then reloads /a, which
    // shows the panel never left it.
    f.navigate("file:///etc/hostname");
    f.host.browserCommand(R"({"cmd":"reload"})");
    // The test waits for a fresh loading report first, so the older settled /a report cannot
    // satisfy the next wait.
    ASSERT_TRUE(pumpUntil([&] { return f.log.ofType("browser.event").back()["loading"].boolean; }));
    ASSERT_TRUE(pumpUntil([&] { return settledOn(f.log, f.server.url("/a")); }));
    EXPECT_EQ(panelUri(f.host), f.server.url("/a"));
}

TEST(BrowserPanel, NewWindowLinksOpenInThePanel) {
    KS_REQUIRE_DISPLAY();
    PanelFixture f;
    f.server.page("/links", page("Links", "<a href=\"/target\" target=\"_blank\" "
                                          "style=\"display:block;height:400px\">open</a>"));
    f.server.page("/target", page("Target"));
    ASSERT_NO_FATAL_FAILURE(f.start());
    // The panel is shown at 500 by 400 before loading, so the click has a visible target.
    f.host.browserCommand(R"({"cmd":"bounds","x":0,"y":0,"w":500,"h":400,"visible":true})");
    f.navigate(f.server.url("/links"));
    ASSERT_TRUE(pumpUntil([&] { return settledOn(f.log, f.server.url("/links")); }));
    // Clicks repeat until the server has been asked for /target, which allows for a page that is
    // not ready for input yet.
    ASSERT_TRUE(kstest::clickUntil(f.host.browserView, 50, 50, [&] { return f.server.asked("/target"); }));
    ASSERT_TRUE(pumpUntil([&] { return settledOn(f.log, f.server.url("/target")); }));
    // The link loads in the panel itself; nothing about /target reaches kstest::browserLog().
    EXPECT_EQ(kstest::browserLog().find("/target"), std::string::npos);
}

namespace {

// The fixed session token the program's server requires; url() adds it to the query.
const std::string kPageToken = "c00c1ec00c1ec00c1ec00c1ec00c1ec00c1ec00c1ec00c1e";

// The program's page, served with the session token by a server of the
// program's own, so that its reply sets the page's marker. probe(n) fetches
// "/seen?n=N" without the token, as the page's scripts and styles are
// asked for, and says in the title how it went; the server keeps the
// Cookie header of each.
struct ServedPage {
    // Holds the index.html that the server serves as its static root.
    kstest::TempDir dir;
    ksnet::Server server;
    int port = 0;
    std::mutex mutex;                          // guards cookies
    std::map<std::string, std::string> cookies;  // n -> the Cookie header "/seen?n=N" carried

    void start() {
        dir.write("index.html",
                  "<html><head><title>page</title><script>function probe(n) {"
                  " fetch('/seen?n=' + n).then(function (r) { document.title = (r.ok ? 'seen ' : 'refused ') + n; },"
                  " function () { document.title = 'failed ' + n; }); }</script></head><body></body></html>");
        server.staticRoot = dir.path();
        server.token = kPageToken;
        server.route("/seen", [this](const ksnet::Request& req, ksnet::Response& res) {
            std::lock_guard<std::mutex> lock(mutex);
            // A later probe with the same n replaces the stored header.
            cookies[req.param("n")] = req.header("cookie");
            res = ksnet::Response::json("{\"ok\":true}");
            return true;
        }, false);
        // Port 0 lets the server pick a free port, which is stored for url() and marker().
        port = server.start(0);
        ASSERT_GT(port, 0);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/?token=" + kPageToken; }
    // The marker is a cookie name with its "=", so it can be searched for in a raw Cookie header.
    std::string marker() const { return "kestrova_page_" + std::to_string(port) + "="; }
    std::string cookiesOf(const std::string& n) {
        std::lock_guard<std::mutex> lock(mutex);
        return cookies.count(n) ? cookies[n] : "<none>";
    }
};

std::string viewTitle(WebKitWebView* view) {
    const gchar* t = view ? webkit_web_view_get_title(view) : nullptr;
    return t ? t : "";
}

// Runs probe(n) in the page and returns the title it ends with.
std::string probe(kswin::Host& host, int n) {
    const std::string script = "probe(" + std::to_string(n) + ")";
    // No callback is passed; the result is read from the title that the page's probe function
    // sets.
    webkit_web_view_evaluate_javascript(host.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    const std::string suffix = " " + std::to_string(n);
    std::string title;
    pumpUntil([&] {
        title = viewTitle(host.view);
        // The title must end in " n", so "seen", "refused" and "failed" all stop the wait; on a
        // timeout the last title is returned and the caller's comparison fails.
        return title.size() > suffix.size() && title.compare(title.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
    return title;
}

}  // namespace

// Pages in the panel (a development server on another port of 127.0.0.1)
// live apart from the program's page: they never see its marker, and the
// cookies they set, 160 KB of them, never reach the page's requests, which
// a server drops past its head limit.
TEST(BrowserPanel, PanelPagesShareNoCookiesWithThePage) {
    KS_REQUIRE_DISPLAY();
    ServedPage program;
    ASSERT_NO_FATAL_FAILURE(program.start());
    PageServer other;
    other.page("/plain", page("Plain"));
    other.page("/after", page("After"));
    std::string fill;
    // 40 cookies of 4000 'x' each, about 160 KB in total, set under path / of the other server.
    for (int i = 0; i < 40; ++i)
        fill += "document.cookie = 'j" + std::to_string(i) + "=' + 'x'.repeat(4000) + '; path=/; max-age=86400';";
    other.page("/jar", "<html><head><title>jar</title></head><body><script>" + fill +
                           "document.title = 'jar set';</script></body></html>");

    kstest::TempDir data;  // the page's website data, apart from other tests'
    kswin::Host host;
    EventLog log;
    log.attach(host);
    kswin::HostOptions options = kstest::hostOptions(program.url());
    // A separate data directory keeps cookies left by other tests out of this one.
    options.dataDir = data.at("site");
    std::string err;
    ASSERT_TRUE(host.create(options, err)) << err;
    // The title "page" shows that the tokened load of index.html succeeded.
    ASSERT_TRUE(pumpUntil([&] { return viewTitle(host.view) == "page"; }));
    // The page's own requests carry its marker.
    ASSERT_EQ(probe(host, 1), "seen 1");
    // The program's own server set the marker, and a fetch made without the token still carries
    // it.
    EXPECT_NE(program.cookiesOf("1").find(program.marker()), std::string::npos) << program.cookiesOf("1");

    host.browserCommand("{\"cmd\":\"navigate\",\"url\":\"" + other.url("/plain") + "\"}");
    ASSERT_TRUE(pumpUntil([&] { return settledOn(log, other.url("/plain")); }));
    // The panel's first request to the other port carries no marker.
    EXPECT_EQ(other.head("/plain").find("kestrova_page_"), std::string::npos) << other.head("/plain");

    host.browserCommand("{\"cmd\":\"navigate\",\"url\":\"" + other.url("/jar") + "\"}");
    ASSERT_TRUE(pumpUntil([&] { return viewTitle(host.browserView) == "jar set"; }));
    // The panel keeps what its pages set, for its own pages.
    host.browserCommand("{\"cmd\":\"navigate\",\"url\":\"" + other.url("/after") + "\"}");
    ASSERT_TRUE(pumpUntil([&] { return settledOn(log, other.url("/after")); }));
    const std::string panelHead = other.head("/after");
    // j39, the last cookie set, is sent back, so the panel kept all of the jar.
    EXPECT_NE(panelHead.find("j39=xxxx"), std::string::npos) << panelHead.substr(0, 300);
    EXPECT_EQ(panelHead.find("kestrova_page_"), std::string::npos);

    // The page's requests go on, with its marker and nothing of the panel's.
    EXPECT_EQ(probe(host, 2), "seen 2");
    const std::string seen = program.cookiesOf("2");
    EXPECT_NE(seen.find(program.marker()), std::string::npos) << seen.substr(0, 300);
    // None of the panel's cookies reach the program's server.
    EXPECT_EQ(seen.find("j0="), std::string::npos) << seen.size() << " bytes";
    // And the page itself loads again.
    webkit_web_view_reload(host.view);
    ASSERT_TRUE(pumpUntil([&] { return viewTitle(host.view) == "page"; }));
    EXPECT_EQ(probe(host, 3), "seen 3");
}
