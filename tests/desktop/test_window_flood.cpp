// The page in a real web view, loaded with the session token while local
// strangers hold their whole share of the server's connections: every file
// the page then asks for without the token (scripts and a stylesheet from
// its HTML, a stylesheet from that stylesheet, an image, a file fetched by
// its script, several MiB each) arrives, and the page's own script says so
// in its title. The flood is the one that once kept the interface from
// starting: connections that each ask for a 4 MiB public file and read
// 4 KiB every 2 s, scaled to the test's connection cap.
#include "test_window_support.h"

#include "eventually.h"
#include "http_client.h"
#include "net.h"
#include "stranger_flood.h"

#include <cstdint>
#include <mutex>

namespace {

const std::string kToken = "f100df100df100df100df100df100df100df100df100df10";
constexpr int kCap = 64;

// Several MiB of text inside a comment, then the line that counts: it runs
// (or applies) only when the whole file arrived.
std::string filled(std::size_t bytes, const std::string& open, const std::string& close, const std::string& last) {
    std::string s = open;
    s.reserve(bytes + last.size() + 8);
    while (s.size() < bytes) s += "the interface's own file, several MiB of it\n";
    return s + close + last;
}

// A 1024 x 1024 picture, 24 bits a pixel: 3 MiB.
std::string bitmap() {
    const std::uint32_t side = 1024, pixels = side * side * 3, total = 54 + pixels;
    std::string b(total, '\0');
    auto put = [&b](std::size_t at, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    b[0] = 'B';
    b[1] = 'M';
    put(2, total, 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, side, 4);
    put(22, side, 4);
    put(26, 1, 2);
    put(28, 24, 2);
    put(34, pixels, 4);
    for (std::size_t i = 54; i < total; ++i) b[i] = static_cast<char>(i * 31);
    return b;
}

const char kPageHtml[] = R"(<!doctype html><html><head><title>loading</title>
<link rel="stylesheet" href="/vendor/style.css">
<script src="/vendor/lib.js"></script>
<script src="/app.js"></script>
</head><body>
<div id="styled"></div><div id="imported"></div><img id="picture" src="/picture.bmp">
<script>
window.addEventListener('load', function () {
  var missing = [];
  if (window.lib !== 'whole') missing.push('lib.js');
  if (window.app !== 'whole') missing.push('app.js');
  if (getComputedStyle(document.getElementById('styled')).width !== '123px') missing.push('style.css');
  if (getComputedStyle(document.getElementById('imported')).width !== '45px') missing.push('more.css');
  if (document.getElementById('picture').naturalWidth !== 1024) missing.push('picture.bmp');
  fetch('/vendor/data.txt').then(function (r) { return r.ok ? r.text() : ''; }, function () { return ''; })
    .then(function (text) {
      if (text.slice(-6) !== '\nwhole') missing.push('data.txt');
      document.title = missing.length ? 'missing ' + missing.join(' ') : 'all loaded';
    });
});
</script></body></html>)";

}  // namespace

TEST(WindowFlood, ThePageLoadsEveryFileItAsksForWhileStrangersHoldTheirShare) {
    KS_REQUIRE_DISPLAY();
    kstest::TempDir dir;
    dir.write("web/index.html", kPageHtml);
    dir.write("web/app.js", filled(2u << 20, "/*", "*/\n", "window.app = 'whole';\n"));
    dir.write("web/picture.bmp", bitmap());
    dir.write("vendor/lib.js", filled(4u << 20, "/*", "*/\n", "window.lib = 'whole';\n"));
    dir.write("vendor/style.css", filled(3u << 20, "@import url(/vendor/more.css);\n/*", "*/\n",
                                         "#styled { width: 123px; }\n"));
    dir.write("vendor/more.css", filled(2u << 20, "/*", "*/\n", "#imported { width: 45px; }\n"));
    dir.write("vendor/data.txt", filled(2u << 20, "", "", "\nwhole"));

    ksnet::Server server;
    server.staticRoot = dir.at("web");
    server.token = kToken;
    server.maxConnections = kCap;
    const std::string vendor = dir.at("vendor");
    server.route("/vendor/", [&server, vendor](const ksnet::Request& req, ksnet::Response& res) {
        res = server.serveFile(req, vendor, req.path.substr(8));
        return true;
    }, false);
    const int port = server.start(0);
    ASSERT_GT(port, 0);

    // 400 such connections against a cap of 512, here against kCap.
    kstest::FloodOptions options;
    options.sockets = kCap * 400 / 512;
    options.request = "GET /vendor/lib.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    options.ration = 4096;
    options.periodMs = 2000;
    options.lifetimeMs = 6 * kstest::kWaitMs;
    kstest::StrangerFlood flood(port, options);
    auto answered = [&server] {
        std::lock_guard<std::mutex> lock(server.workersMutex);
        int n = 0;
        for (const auto& w : server.workers)
            if (!w->finished && w->state.load() == ksnet::Server::Busy) ++n;
        return n;
    };
    // The share is held: a stranger's request for the same file is turned away.
    ASSERT_TRUE(kstest::eventually([&] { return answered() >= server.strangerShare(); })) << answered();
    ASSERT_EQ(kstest::httpGet(port, "/vendor/lib.js", {}, kstest::kWaitMs).status, 503);

    kswin::Host host;
    std::string err;
    ASSERT_TRUE(host.create(kstest::hostOptions("http://127.0.0.1:" + std::to_string(port) + "/?token=" + kToken), err))
        << err;
    std::string title;
    EXPECT_TRUE(kstest::pumpUntil([&] {
        const gchar* t = webkit_web_view_get_title(host.view);
        title = t ? t : "";
        return title != "" && title != "loading";
    }, 3 * kstest::kWaitMs));
    EXPECT_EQ(title, "all loaded");
}
