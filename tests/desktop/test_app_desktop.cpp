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
            },
            30000);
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
