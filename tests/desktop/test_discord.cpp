// Discord presence against a fake client socket of our own in a private
// runtime folder: discovery, the handshake, READY, SET_ACTIVITY, ping, close,
// the owner checks, bounded reads, oversized frames and reconnects; and the
// /api/presence route.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "discord.h"
#include "eventually.h"
#include "fake_discord.h"
#include "fixture.h"
#include "json.h"
#include "temp_home.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

using kstest::FakeDiscord;
using ksdiscord::Activity;
using ksdiscord::Presence;

namespace {

ksjson::Json parse(const std::string& text) { return ksjson::Json::parse(text); }

std::string detailsOf(const FakeDiscord::Frame& f) {
    return parse(f.payload)["args"]["activity"]["details"].asString();
}

// A private runtime folder as the only place where a client socket can be.
struct DiscordEnv : ::testing::Test {
    kstest::TempDir dir;
    kstest::EnvGuard env;
    void SetUp() override {
        dir.mkdir("runtime");
        dir.mkdir("tmp");
        env.set("XDG_RUNTIME_DIR", dir.at("runtime"));
        env.set("TMPDIR", dir.at("tmp"));
        env.unset("TMP");
        env.unset("TEMP");
    }
    std::string socketPath(int n) { return dir.at("runtime") + "/discord-ipc-" + std::to_string(n); }
};

}  // namespace

TEST(DiscordCandidates, SearchOrderOfFoldersAndDigits) {
    kstest::EnvGuard env;
    env.set("XDG_RUNTIME_DIR", "/run/user/1000");
    env.unset("TMPDIR");
    env.unset("TMP");
    env.unset("TEMP");
    std::vector<std::string> c = ksdiscord::candidateSockets();
    ASSERT_EQ(c.size(), 80u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(c[i], "/run/user/1000/discord-ipc-" + std::to_string(i));
    EXPECT_EQ(c[10], "/run/user/1000/app/com.discordapp.Discord/discord-ipc-0");
    EXPECT_EQ(c[20], "/run/user/1000/snap.discord/discord-ipc-0");
    EXPECT_EQ(c[40], "/tmp/discord-ipc-0");
    EXPECT_EQ(c[79], "/tmp/.flatpak/com.discordapp.Discord/xdg-run/discord-ipc-9");

    env.set("TMPDIR", "");  // empty values are skipped
    env.set("TEMP", "/var/tmp");
    c = ksdiscord::candidateSockets();
    ASSERT_EQ(c.size(), 120u);
    EXPECT_EQ(c[40], "/var/tmp/discord-ipc-0");

    // A relative runtime folder is ignored.
    env.set("XDG_RUNTIME_DIR", "relrt");
    c = ksdiscord::candidateSockets();
    ASSERT_EQ(c.size(), 80u);
    EXPECT_EQ(c[0], "/var/tmp/discord-ipc-0");
}

TEST(DiscordPayload, ActivityMembersAndDefaults) {
    EXPECT_EQ(ksdiscord::activityPayload({"Editing plan.txt", "notes", "Hover"}, 1700000000, "00112233aabbccdd"),
              "{\"args\":{\"activity\":{\"assets\":{\"large_image\":\"logo\",\"large_text\":\"Hover\"},"
              "\"details\":\"Editing plan.txt\",\"state\":\"notes\",\"timestamps\":{\"start\":1700000000}},"
              "\"pid\":" + std::to_string(::getpid()) +
                  "},\"cmd\":\"SET_ACTIVITY\",\"nonce\":\"00112233aabbccdd\"}");
    // Empty lines are left out; an empty large text is the program's name.
    ksjson::Json empty = parse(ksdiscord::activityPayload({"", "", ""}, 5, "n"));
    const ksjson::Json& act = empty["args"]["activity"];
    EXPECT_FALSE(act.has("details"));
    EXPECT_FALSE(act.has("state"));
    EXPECT_EQ(act["assets"]["large_text"].asString(), "Kestrova");
}

TEST_F(DiscordEnv, HandshakeReadyActivityPingAndCloseOnStop) {
    FakeDiscord client(socketPath(3));
    Presence p;
    p.set({"Idle", "proj", "Kestrova"});
    p.start("4242");
    ASSERT_TRUE(kstest::eventually([&] { return client.framesWith(1).size() == 1; }));
    EXPECT_TRUE(p.ready.load());
    auto frames = client.frames();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode, 0u);
    EXPECT_EQ(frames[0].payload, "{\"client_id\":\"4242\",\"v\":1}");
    ksjson::Json cmd = parse(client.framesWith(1)[0].payload);
    EXPECT_EQ(cmd["cmd"].asString(), "SET_ACTIVITY");
    EXPECT_EQ(cmd["args"]["activity"]["details"].asString(), "Idle");
    EXPECT_EQ(cmd["args"]["activity"]["state"].asString(), "proj");
    EXPECT_EQ(cmd["nonce"].asString().size(), 16u);

    // A ping is answered with a pong carrying its payload.
    client.send(FakeDiscord::frame(3, "{\"n\":7}"));
    ASSERT_TRUE(kstest::eventually([&] { return client.framesWith(4).size() == 1; }));
    EXPECT_EQ(client.framesWith(4)[0].payload, "{\"n\":7}");

    p.stop();
    ASSERT_TRUE(kstest::eventually([&] { return client.framesWith(2).size() == 1; }));
    auto closes = client.framesWith(2);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].payload, "{}");
    EXPECT_TRUE(kstest::eventually([&] { return client.linksEnded() == 1; }));
    EXPECT_FALSE(p.ready.load());
    p.stop();  // repeatable, sends nothing more
    EXPECT_EQ(client.framesWith(2).size(), 1u);
    EXPECT_EQ(client.links(), 1);
}

TEST_F(DiscordEnv, ChangesWithinFourSecondsAreMergedIntoTheLatest) {
    FakeDiscord client(socketPath(0));
    Presence p;
    p.set({"Editing a.txt", "proj", ""});
    p.start("1");
    ASSERT_TRUE(kstest::eventually([&] { return client.framesWith(1).size() == 1; }));
    p.set({"Editing b.txt", "proj", ""});
    p.set({"Editing c.txt", "proj", ""});
    // Only the large text differs: nothing changes.
    p.set({"Editing c.txt", "proj", "other"});
    ASSERT_TRUE(kstest::eventually([&] { return client.framesWith(1).size() == 2; }));
    EXPECT_EQ(detailsOf(client.framesWith(1)[1]), "Editing c.txt");
    // The worker records the send just after the frame is out.
    EXPECT_TRUE(kstest::eventually([&] {
        std::lock_guard<std::mutex> lock(p.mutex);
        return !p.dirty && p.sent.details == "Editing c.txt";
    }));
    std::lock_guard<std::mutex> lock(p.mutex);
    EXPECT_EQ(p.pending.largeText, "");
}

TEST_F(DiscordEnv, ActivityIsShownAgainAfterTheClientReconnects) {
    FakeDiscord client(socketPath(0));
    Presence p;
    p.set({"Editing main.cpp", "proj", ""});
    p.start("1");
    ASSERT_TRUE(kstest::eventually([&] { return client.framesWith(1).size() == 1; }));
    client.dropLink();
    ASSERT_TRUE(kstest::eventually([&] { return client.framesWith(1).size() == 2; }));
    auto sets = client.framesWith(1);
    EXPECT_EQ(sets[1].link, 2);
    EXPECT_EQ(detailsOf(sets[1]), "Editing main.cpp");
}

TEST_F(DiscordEnv, CloseFromTheClientEndsTheLinkAndTheWorkerSearchesAgain) {
    FakeDiscord client(socketPath(0));
    Presence p;
    p.start("1");
    ASSERT_TRUE(kstest::eventually([&] { return p.ready.load(); }));
    client.send(FakeDiscord::frame(2, "{\"code\":1000}"));
    ASSERT_TRUE(kstest::eventually([&] { return client.links() == 2 && client.linksEnded() == 1; }));
}

// Frames the client must not be able to use to stall or flood the worker.
TEST_F(DiscordEnv, OversizedOrStalledFramesCloseTheLink) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string trickle = FakeDiscord::frame(1, std::string(100, 'x')).substr(0, 20);
    const Case cases[] = {
        {"1 MiB payload", FakeDiscord::frame(1, "").substr(0, 4) + std::string("\x00\x00\x10\x00", 4) +
                              std::string(64, 'y')},
        {"payload that never arrives", trickle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDiscord client(socketPath(0));
        Presence p;
        p.start("1");
        ASSERT_TRUE(kstest::eventually([&] { return p.ready.load(); }));
        client.send(c.bytes);
        // The worker drops the link and comes back with a fresh handshake.
        ASSERT_TRUE(kstest::eventually([&] { return client.framesWith(0).size() == 2; }));
        EXPECT_GE(client.linksEnded(), 1);
        p.stop();
    }
}

TEST_F(DiscordEnv, StopIsNotHeldUpByAClientThatNeverReads) {
    // A listener that never accepts: connect and the handshake fill its
    // queue; stop must still come back.
    FakeDiscord client(socketPath(1), false);
    Presence p;
    p.start("1");
    ASSERT_TRUE(kstest::eventually([&] { return client.framesWith(0).size() == 1; }));
    std::atomic<bool> stopped{false};
    std::thread t([&] {
        p.stop();
        stopped = true;
    });
    EXPECT_TRUE(kstest::eventually([&] { return stopped.load(); }));
    t.join();
    EXPECT_EQ(p.fd, -1);
}

TEST_F(DiscordEnv, SocketFileOfAnotherUserIsPassedOver) {
    FakeDiscord stranger(socketPath(0));
    ASSERT_EQ(::chown(socketPath(0).c_str(), 65534, 65534), 0);
    FakeDiscord ours(socketPath(1));
    Presence p;
    p.set({"Editing secret.txt", "", ""});
    p.start("1");
    ASSERT_TRUE(kstest::eventually([&] { return ours.framesWith(1).size() == 1; }));
    EXPECT_EQ(stranger.links(), 0);
}

TEST_F(DiscordEnv, ListenerRunByAnotherUserIsPassedOver) {
    // A socket file that looks like ours, served by a process of another
    // user: the link is made, then dropped before anything is written.
    std::string path = socketPath(0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int ready[2], report[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The file is made as root; the listener's credentials, taken at
        // listen, are the other user's.
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
        if (::setuid(65534) != 0 || ::listen(s, 4) != 0) ::_exit(1);
        (void)!::write(ready[1], "r", 1);
        int c = ::accept(s, nullptr, nullptr);
        long total = 0;
        char buf[256];
        ssize_t n;
        while ((n = ::read(c, buf, sizeof buf)) > 0) total += n;
        char digit = total == 0 ? '0' : '1';
        (void)!::write(report[1], &digit, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(report[1]);
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    // The file belongs to us; only the peer's credentials tell.
    FakeDiscord ours(socketPath(1));
    Presence p;
    p.start("1");
    ASSERT_TRUE(kstest::eventually([&] { return ours.framesWith(0).size() == 1; }));
    pollfd pf{report[0], POLLIN, 0};
    char got = 'x';
    if (::poll(&pf, 1, kstest::kWaitMs) == 1) (void)!::read(report[0], &got, 1);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(ready[0]);
    ::close(report[0]);
    EXPECT_EQ(got, '0') << "the other user's listener was written to, or never tried";
}

// ---- /api/presence ------------------------------------------------------

TEST(PresenceRoute, ActivityFromTheBody) {
    struct Case {
        const char* name;
        bool showFileNames;
        std::string body;
        std::string details;
        std::string state;
    };
    const Case cases[] = {
        {"file with folders", true, "{\"file\":\"notes/plan.txt\",\"project\":\"proj\"}", "Editing plan.txt", "proj"},
        {"file without folder", true, "{\"file\":\"plan.txt\"}", "Editing plan.txt", ""},
        {"names hidden", false, "{\"file\":\"notes/plan.txt\",\"project\":\"proj\"}", "Editing", "proj"},
        {"idle", true, "{\"file\":\"a.txt\",\"idle\":true}", "Idle", ""},
        {"idle as text is not idle", true, "{\"file\":\"a.txt\",\"idle\":\"yes\"}", "Editing a.txt", ""},
        {"no file", true, "{\"project\":\"p\"}", "Idle", "p"},
        {"file not a text", true, "{\"file\":3,\"project\":[1]}", "Idle", ""},
        {"not JSON", true, "nope", "Idle", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kstest::AppFixture f(std::string("{\"discordShowFileNames\":") + (c.showFileNames ? "true" : "false") + "}");
        auto reply = f.post("/api/presence", c.body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "{\"connected\":false,\"ok\":true}");
        std::lock_guard<std::mutex> lock(f.app().presence.mutex);
        EXPECT_EQ(f.app().presence.pending.details, c.details);
        EXPECT_EQ(f.app().presence.pending.state, c.state);
        EXPECT_EQ(f.app().presence.pending.largeText, "Kestrova");
    }
}

TEST(PresenceRoute, PresenceOffClearsTheActivity) {
    kstest::AppFixture f("{\"discordPresence\":false}");
    f.app().presence.set({"Editing x", "proj", ""});
    auto reply = f.post("/api/presence", "{\"file\":\"a.txt\",\"project\":\"proj\"}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"ok\":true}");
    std::lock_guard<std::mutex> lock(f.app().presence.mutex);
    EXPECT_EQ(f.app().presence.pending.details, "");
    EXPECT_EQ(f.app().presence.pending.state, "");
}
