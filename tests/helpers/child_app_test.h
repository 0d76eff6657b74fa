// A test of an App that starts long-lived children (language servers, the
// Claude session, terminals): a private HOME, a WebSocket client, and at the
// end the check that no child of the test was left behind.
#pragma once

#include "app_fixture.h"
#include "process_tree.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <memory>

namespace kstest {

class ChildAppTest : public ::testing::Test {
protected:
    TempDir dir;
    EnvGuard env;
    std::unique_ptr<AppFixture> fx;
    WsClient ws;

    static void SetUpTestSuite() { adoptOrphans(); }
    void SetUp() override { env.set("HOME", dir.mkdir("home")); }
    void TearDown() override {
        if (fx) fx->shutdown();
        ws.close();
        EXPECT_TRUE(noChildrenLeft()) << "a child process was left behind";
        killChildren();
    }
};

}  // namespace kstest
