// Open-file limits in the process: children get back the limit the program
// was started with, starts of long-lived children share the room above the
// reserve without counting it twice, and terminals, language servers and
// the Claude session are refused with a clear error while the reserve is
// needed, then start again once there is room.
#include "app_fixture.h"
#include "fake_claude.h"
#include "fdlimit.h"
#include "json.h"
#include "proc.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace {

// Sets the soft limit of open files for the scope, then puts it back.
class SoftLimit {
public:
    explicit SoftLimit(long soft) {
        ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
        rlimit lim = saved_;
        lim.rlim_cur = rlim_t(soft);
        ok_ = ok_ && (lim.rlim_max == RLIM_INFINITY || lim.rlim_cur <= lim.rlim_max) &&
              ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
    }
    ~SoftLimit() {
        if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

}  // namespace

TEST(DescriptorLimits, ClaimsShareTheRoomAboveTheReserve) {
    const long reserve = ksproc::kChildDescriptorReserve, needed = ksproc::kChildDescriptors;
    SoftLimit limit(ksproc::openDescriptors() + reserve + needed + needed / 2);
    ASSERT_TRUE(limit.ok());
    {
        ksproc::DescriptorClaim first;
        EXPECT_TRUE(bool(first));
        // The first start's descriptors are not open yet, but counted.
        ksproc::DescriptorClaim second;
        EXPECT_FALSE(bool(second));
        EXPECT_FALSE(ksproc::descriptorsToSpare(needed, reserve));
        EXPECT_TRUE(ksproc::descriptorsToSpare(0, reserve));
    }
    ksproc::DescriptorClaim again;
    EXPECT_TRUE(bool(again));
}

// The raise happens once per process, as at the program's start.
TEST(DescriptorLimits, ChildrenGetTheLimitTheProgramStartedWith) {
    rlimit earlier{};
    if (ksproc::childDescriptorLimit(earlier)) GTEST_SKIP() << "raised already in this process";
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 2048) GTEST_SKIP() << "hard limit too low";
    {
        SoftLimit started(1000);
        ASSERT_TRUE(started.ok());
        ksproc::raiseDescriptorLimit();
        rlimit raised{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
        EXPECT_GT(raised.rlim_cur, rlim_t(1000));
        EXPECT_TRUE(raised.rlim_max == RLIM_INFINITY || raised.rlim_cur == raised.rlim_max);
        rlimit child{};
        ASSERT_TRUE(ksproc::childDescriptorLimit(child));
        EXPECT_EQ(child.rlim_cur, rlim_t(1000));
    }
    // Whatever ours is now, a child starts with the soft limit found at the raise.
    const ksproc::Result r = ksproc::run("ulimit -Sn");
    EXPECT_EQ(r.out, "1000\n");
}

TEST(DescriptorLimits, LongLivedChildrenRefusedWhileTheReserveIsNeeded) {
    kstest::FakeClaude claude;
    ksjson::Json settings = ksjson::Json::object();
    settings.set("claudeCommand", claude.program());
    settings.set("shellCommand", "/bin/sh");
    ksjson::Json servers = ksjson::Json::object();
    servers.set("quiet", "sleep 1000");
    settings.set("languageServers", servers);
    kstest::AppFixture f(settings.dump());

    const std::string why = ksproc::kTooManyOpenFiles;
    struct Case {
        const char* name;
        const char* path;
        const char* body;
        int refusedStatus;
        std::string error;
    } cases[] = {
        {"terminal", "/api/terminal/create", "{}", 500, "could not create a terminal: " + why},
        {"language server", "/api/lsp/start", "{\"server\":\"quiet\"}", 400,
         "could not start the language server: " + why},
        {"Claude session", "/api/agent/start", "{}", 500, "Could not start the Claude CLI: " + why},
    };
    {
        // Room for the requests' connections, not for one more child.
        SoftLimit tight(ksproc::openDescriptors() + ksproc::kChildDescriptorReserve + 4);
        ASSERT_TRUE(tight.ok());
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const kstest::HttpReply r = f.post(c.path, c.body);
            EXPECT_EQ(r.status, c.refusedStatus);
            EXPECT_EQ(ksjson::Json::parse(r.body)["error"].asString(), c.error);
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const kstest::HttpReply r = f.post(c.path, c.body);
        EXPECT_EQ(r.status, 200) << r.body;
    }
}
