// Desktop hand-off through the xdg-open fallback: with no handler known to
// GIO, a fake xdg-open first on PATH records what it was given.
#include "app_fixture.h"

#include "desktop.h"
#include "eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <cstdlib>

namespace {

class DesktopHandOff : public ::testing::Test {
protected:
    kstest::TempDir env;
    std::string log;

    void SetUp() override {
        log = env.at("xdg-open.log");
        std::string fake = env.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#:$1\" >> '" + log + "'\n");
        ::chmod(fake.c_str(), 0755);
        env.mkdir("share");
        std::string path = env.at("bin") + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        ::setenv("PATH", path.c_str(), 1);
        // No application database: GIO knows no handler for anything.
        ::setenv("XDG_DATA_DIRS", env.at("share").c_str(), 1);
        ::setenv("XDG_DATA_HOME", env.at("share").c_str(), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
    }

    // The lines the fake has written, once it has written n of them (a
    // generous limit: a loaded machine may be slow to start the shell).
    std::string waitForLog(size_t lines) {
        std::string text;
        kstest::eventually(
            [&] {
                text = kstest::readFile(log);
                return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
            });
        return text;
    }
};

}  // namespace

TEST_F(DesktopHandOff, AddressReachesTheFallbackAsOneWord) {
    const std::string address = "http://localhost:3000/x?a=1;touch '" + env.at("pwned") + "' \"$(id)\"";
    openWithDesktop(address);
    EXPECT_EQ(waitForLog(1), "1:" + address + "\n");
    EXPECT_FALSE(env.exists("pwned"));
}

TEST_F(DesktopHandOff, ArtifactRouteOpensLocalPagesAndWorkspaceFiles) {
    kstest::AppFixture f;
    std::string file = f.dir().write("proj/out/My Report \xC3\xA9.HTML", "<p>hi</p>");
    bool added;
    f.app().ensureRoot(f.dir().at("proj"), added);

    kstest::HttpReply r = f.post("/api/artifact/open", "{\"url\":\"http://127.0.0.1:8123/index.html\"}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}");
    EXPECT_EQ(waitForLog(1), "1:http://127.0.0.1:8123/index.html\n");

    r = f.post("/api/artifact/open", "{\"path\":\"proj/out/My Report \xC3\xA9.HTML\",\"url\":\"\"}");
    EXPECT_EQ(r.status, 200);
    std::string text = waitForLog(2);
    std::string expected = "file://" + f.dir().at("proj/out/My%20Report%20%C3%A9.HTML");
    EXPECT_NE(text.find("1:" + expected + "\n"), std::string::npos) << text;
}

TEST_F(DesktopHandOff, ArtifactRouteOpensOnlyAddressesWhoseHostIsThisMachine) {
    kstest::AppFixture f;
    // Addresses whose host, read as a browser reads it, is this machine: handed
    // on byte for byte.
    const std::vector<std::string> good = {
        "http://localhost:3000/index.html",
        "http://127.0.0.1:8123/a/b?q=1#frag",
        "http://localhost:3000/at@sign?x=a@b#c@d",  // '@' after the host is no user information
        "http://127.0.0.1:8080",
        "http://localhost:3000?next=http://example.invalid/",
        "http://127.0.0.1:80/a\\b",  // a backslash in the path: the host is read before it
        "http://localhost:/page",    // an empty port is the default one
        "http://localhost:65535/",
    };
    // Addresses that begin like a local one, or are not http at all.
    const std::vector<std::string> bad = {
        "http://127.0.0.1:80@example.invalid/",       // the host follows the user information
        "http://localhost:3000@example.invalid",
        "http://localhost:1@127.0.0.1:2/",            // user information refused even to a local host
        "http://localhost:1:2@example.invalid/",
        "http://127.0.0.1:80\\@example.invalid/",     // a backslash ends the authority for a browser only
        "http://localhost:80\\example.invalid/",
        "http://127.0.0.1:80%40example.invalid/",     // percent-encoded '@'
        "http://localhost:%38%30/",
        "http://%6c%6fcalhost:80/",                    // percent-encoded host
        "http://localhost:3000\t@example.invalid/",   // a browser drops the tab
        "http://localhost:3000 @example.invalid/",
        "http://localhost:80.example.invalid/",
        "http://localhost.evil:80/",
        "http://127.0.0.1.evil:80/",
        "http://LOCALHOST:3000/",
        "HTTP://localhost:3000/",
        "http://[::1]:3000/",
        "http://:3000/",
        "http:///localhost:3000/",
        "http://",
        "http://localhost:65536/",
        "http://localhost:99999999999999999999/",
        "https://localhost:3000/",
        "ftp://localhost:21/",
        "javascript:alert(1)//http://localhost:1/",
        "file:///etc/passwd",
    };
    for (const std::string& url : bad) {
        SCOPED_TRACE(url);
        ksjson::Json body = ksjson::Json::object();
        body.set("url", url);
        kstest::HttpReply r = f.post("/api/artifact/open", body.dump());
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"only local http addresses can be opened\"}");
    }
    for (const std::string& url : good) {
        SCOPED_TRACE(url);
        ksjson::Json body = ksjson::Json::object();
        body.set("url", url);
        kstest::HttpReply r = f.post("/api/artifact/open", body.dump());
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "{\"ok\":true}");
    }
    // Only the good ones reached the opener, unchanged (each through a child
    // of its own, so in any order).
    std::string text = waitForLog(good.size());
    std::vector<std::string> lines, want;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    for (const std::string& url : good) want.push_back("1:" + url);
    std::sort(lines.begin(), lines.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines, want);
}
