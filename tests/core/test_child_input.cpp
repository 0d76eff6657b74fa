// Input to a child that does not read never holds a request, through the
// routes: a language server, the Claude program and a terminal program that
// read nothing take sends until their queue is full, then refuse them at once
// with a reason; a small send, an interrupt and a stop still get through.
#include "app_fixture.h"
#include "child_app_test.h"
#include "eventually.h"
#include "fake_claude.h"
#include "fake_lsp.h"
#include "input_queue.h"
#include "json.h"
#include "process_tree.h"
#include "reply.h"
#include "thread_count.h"

#include <gtest/gtest.h>

#include <memory>

#include <sys/stat.h>

namespace {

using kstest::AppFixture;
using kstest::eventually;
using kstest::HttpReply;
using ksjson::Json;

// A JSON object text of the given members.
std::string object(std::initializer_list<std::pair<const char*, Json>> members) {
    return kstest::object(members).dump();
}

constexpr size_t kSendBytes = size_t(1) << 20;
// Sends that fill the queue, with room to spare.
constexpr int kMostSends = int(ksproc::kInputQueueCap / kSendBytes) + 3;

class ChildInput : public kstest::ChildAppTest {
protected:
    void make(const std::string& settings = "") {
        fx.reset(new AppFixture(settings));
        ASSERT_TRUE(fx->connectWs(ws));
    }
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = dir.write(name, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // Sends `big` (a body holding 1 MiB) until a send is refused: every send
    // before it is answered 200, the refusal is `status` with `error`. Then
    // a small send is still answered 200, and no thread waits for the child.
    void fillUntilRefused(const std::string& route, const std::string& big, const std::string& small, int status,
                          const std::string& error) {
        const int threadsBefore = kstest::threadCount();
        int accepted = 0;
        HttpReply r;
        for (int i = 0; i < kMostSends; ++i) {
            r = fx->post(route, big);
            ASSERT_NE(r.status, 0) << "send " << i << " got no answer: it waits for the child";
            if (r.status != 200) break;
            ++accepted;
        }
        EXPECT_GE(accepted, 1);
        EXPECT_LE(accepted, int(ksproc::kInputQueueCap / kSendBytes) + 1);  // the queue and the pipe, no more
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.body, kstest::errorBody(error));
        r = fx->post(route, small);
        EXPECT_EQ(r.status, 200) << r.body;
        // Each request's thread is done: only the writer of the queue is left.
        EXPECT_TRUE(eventually([&] { return kstest::threadCount() <= threadsBefore + 1; }))
            << kstest::threadCount() << " threads, " << threadsBefore << " before";
    }
};

TEST_F(ChildInput, ALanguageServerThatDoesNotRead) {
    make("{\"languageServers\":{\"mute\":\"sleep 100000\"}}");
    ASSERT_EQ(fx->post("/api/lsp/start", "{\"server\":\"mute\"}").status, 200);
    const std::string big = object({{"message", kstest::object({{"pad", std::string(kSendBytes, 'x')}})}, {"server", "mute"}});
    fillUntilRefused("/api/lsp/send", big, "{\"message\":{\"small\":1},\"server\":\"mute\"}", 500,
                     "the language server is not reading its input");
    // A message the queue could never hold is refused as such.
    const std::string huge =
        object({{"message", kstest::object({{"pad", std::string(ksproc::kInputQueueCap, 'h')}})}, {"server", "mute"}});
    HttpReply r = fx->post("/api/lsp/send", huge);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, kstest::errorBody("the message is too large for the language server's input (over 16 MiB)"));
    // The stop reaches the server whatever is queued.
    r = fx->post("/api/lsp/stop", "{\"server\":\"mute\"}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(fx->post("/api/lsp/send", "{\"message\":{},\"server\":\"mute\"}").status, 409);
    EXPECT_TRUE(kstest::noChildrenLeft());
}

TEST_F(ChildInput, AClaudeProgramThatDoesNotReadCanStillBeInterruptedAndStopped) {
    kstest::FakeClaude fake(kstest::FakeClaude::Mode::NoRead);
    make();
    kstest::useFake(*fx, fake, {{"proj", dir.mkdir("proj")}});
    ASSERT_EQ(fx->post("/api/agent/start", "").status, 200);
    EXPECT_NE(AppFixture::waitForEvent(ws, "agent.event"), "");  // its first line: it runs
    const std::string big = object({{"text", std::string(kSendBytes, 'x')}});
    fillUntilRefused("/api/agent/send", big, "{\"text\":\"small\"}", 500, "Claude is not reading its input");
    // An interrupt does not wait behind the queue, and is taken although it is full.
    HttpReply r = fx->post("/api/agent/interrupt", "");
    EXPECT_EQ(r.status, 200) << r.body;
    r = fx->post("/api/agent/control", "{\"request\":{\"subtype\":\"interrupt\"}}");
    EXPECT_EQ(r.status, 200) << r.body;
    r = fx->post("/api/agent/stop", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(fx->get("/api/agent/status").body.find("\"running\":false") != std::string::npos, true);
    EXPECT_EQ(fx->post("/api/agent/send", "{\"text\":\"after\"}").status, 409);
    EXPECT_TRUE(kstest::noChildrenLeft());
}

TEST_F(ChildInput, ATerminalWhoseProgramDoesNotRead) {
    const std::string shell = script("deaf-shell", "stty raw -echo\necho ready\nexec sleep 600\n");
    make(object({{"shellCommand", shell}}));
    HttpReply r = fx->post("/api/terminal/create", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id = Json::parse(r.body)["id"].asString();
    EXPECT_NE(AppFixture::waitForEvent(ws, "terminal.data"), "");  // "ready": the terminal is raw
    const std::string big = object({{"data", std::string(kSendBytes, 'x')}, {"id", id}});
    fillUntilRefused("/api/terminal/input", big, object({{"data", "q"}, {"id", id}}), 500,
                     "the terminal is not reading its input");
    EXPECT_EQ(fx->post("/api/terminal/kill", object({{"id", id}})).status, 200);
    EXPECT_EQ(fx->post("/api/terminal/input", object({{"data", "q"}, {"id", id}})).body,
              "{\"ok\":false}");
    EXPECT_TRUE(kstest::noChildrenLeft());
}

// Killing a terminal drops what waits in its queue at once: a program that
// ignores the hang-up and goes on reading gets none of it in the second
// before it is killed.
TEST_F(ChildInput, KillingATerminalDropsItsQueuedInputAtOnce) {
    const std::string out = dir.at("read.bin");
    const std::string go = dir.at("go");
    // Once told to, reads 128 KiB about twenty times a second: far slower
    // than we queue.
    const std::string shell = script("slow-reader", "stty raw -echo\ntrap '' HUP\necho ready\n"
                                                    "until [ -e " + ksproc::quote(go) + " ]; do sleep 0.05; done\n"
                                                    "while :; do dd bs=131072 count=1 iflag=fullblock status=none >> " +
                                                        ksproc::quote(out) + "; sleep 0.05; done\n");
    make(object({{"shellCommand", shell}}));
    HttpReply r = fx->post("/api/terminal/create", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id = Json::parse(r.body)["id"].asString();
    EXPECT_NE(AppFixture::waitForEvent(ws, "terminal.data"), "");  // "ready": the terminal is raw
    const int sends = 12;
    const std::string big = object({{"data", std::string(kSendBytes, 'x')}, {"id", id}});
    for (int i = 0; i < sends; ++i) ASSERT_EQ(fx->post("/api/terminal/input", big).status, 200) << i;
    auto readSoFar = [&] {
        struct stat st{};
        return ::stat(out.c_str(), &st) == 0 ? size_t(st.st_size) : size_t(0);
    };
    dir.write("go", "");
    ASSERT_TRUE(eventually([&] { return readSoFar() >= 2 * 131072; }));  // it reads

    const size_t before = readSoFar();
    EXPECT_EQ(fx->post("/api/terminal/kill", object({{"id", id}})).status, 200);
    const size_t after = readSoFar();
    EXPECT_LT(after - before, size_t(512) << 10) << "read while the kill waited for the hang-up";
    EXPECT_TRUE(kstest::noChildrenLeft());
}

}  // namespace
