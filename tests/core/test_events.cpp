// The event catalogue: the exact text each builder puts on the wire, since
// the interface reads these objects member by member.
#include "events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Events, TasksLanguageServersAndTheClaudeSession) {
    ksjson::Json task = ksjson::Json::object();
    task.set("id", "t1-2");
    task.set("status", "running");
    struct Case {
        const char* name;
        ksjson::Json event;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"task state", dispatchStateEvent(task),
         "{\"task\":{\"id\":\"t1-2\",\"status\":\"running\"},\"type\":\"dispatch.state\"}"},
        {"task line", dispatchLineEvent("t1-2", "{\"type\":\"result\"}"),
         "{\"id\":\"t1-2\",\"line\":\"{\\\"type\\\":\\\"result\\\"}\",\"type\":\"dispatch.event\"}"},
        {"task error output", dispatchStderrEvent("t1-2", "oops\n"),
         "{\"id\":\"t1-2\",\"text\":\"oops\\n\",\"type\":\"dispatch.stderr\"}"},
        {"server message", lspMessageEvent("clangd", "{\"id\":1}"),
         "{\"message\":\"{\\\"id\\\":1}\",\"server\":\"clangd\",\"type\":\"lsp.message\"}"},
        {"server exit", lspExitEvent("clangd", -1), "{\"code\":-1,\"server\":\"clangd\",\"type\":\"lsp.exit\"}"},
        {"session line", agentLineEvent("tail\r"), "{\"line\":\"tail\\r\",\"type\":\"agent.event\"}"},
        {"session error output", agentStderrEvent("\xC3\xA9"), "{\"text\":\"\xC3\xA9\",\"type\":\"agent.stderr\"}"},
        {"session exit", agentExitEvent(143), "{\"code\":143,\"type\":\"agent.exit\"}"},
        // Bytes that are not UTF-8 never reach the wire as they are.
        {"invalid text repaired", agentStderrEvent("a\xFF"),
         "{\"text\":\"a\xEF\xBF\xBD\",\"type\":\"agent.stderr\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.event.dump(), c.text);
    }
}

}  // namespace
