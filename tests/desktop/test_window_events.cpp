// The real program's own web view on a busy machine: while as many
// processes as there are cores burn the processor beside it, the page's
// event socket carries language-server messages of up to tens of megabytes
// from two servers at once, and the page gets every one whole and keeps its
// socket. The page is one of the test's own, served as the program's web
// folder: it tells what it got through the interface-state route.
#include "eventually.h"
#include "fake_lsp.h"
#include "fixture.h"
#include "http_client.h"
#include "json.h"
#include "process_tree.h"
#include "program_layout.h"
#include "running_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kstest::RunningProgram;
using ksjson::Json;

// The page keeps, for each language-server message, its server, its length
// in UTF-8 bytes and a 32-bit FNV-1a hash of those bytes, and whether its
// socket opened and closed; it stores all of that as the interface state
// after each change, one store at a time so that an older one never lands
// last.
const char* kPage = R"(<!doctype html><html><body>events
<script>
const token = new URLSearchParams(location.search).get('token');
const state = {open: false, closed: false, messages: []};
let sending = false, again = false;
function report() {
  if (sending) { again = true; return; }
  sending = true;
  again = false;
  fetch('/api/ui-state?token=' + token, {method: 'POST', body: JSON.stringify(state)})
    .then((r) => r.ok, () => false)
    .then((ok) => {
      sending = false;
      if (!ok || again) setTimeout(report, ok ? 0 : 200);
    });
}
function fnv(bytes) {
  let h = 0x811c9dc5;
  for (let i = 0; i < bytes.length; ++i) h = Math.imul(h ^ bytes[i], 0x01000193);
  return h >>> 0;
}
const socket = new WebSocket('ws://' + location.host + '/ws?token=' + token);
socket.onopen = () => { state.open = true; report(); };
socket.onclose = (e) => { state.closed = true; state.code = e.code; report(); };
socket.onmessage = (e) => {
  const event = JSON.parse(e.data);
  if (event.type !== 'lsp.message') return;
  const bytes = new TextEncoder().encode(event.message);
  state.messages.push(event.server + ' ' + bytes.length + ' ' + fnv(bytes));
  report();
};
</script></body></html>)";

std::string fnv(const std::string& bytes) {
    std::uint32_t h = 0x811c9dc5u;
    for (unsigned char c : bytes) h = (h ^ c) * 0x01000193u;
    return std::to_string(h);
}

// Processes that only burn the processor, ended with the test.
struct Burners {
    std::vector<pid_t> pids;
    explicit Burners(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                for (volatile std::uint64_t n = 0;; n = n + 1) {
                }
            }
            if (pid > 0) pids.push_back(pid);
        }
    }
    ~Burners() { stop(); }
    void stop() {
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
        for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
        pids.clear();
    }
    Burners(const Burners&) = delete;
    Burners& operator=(const Burners&) = delete;
};

TEST(WindowEvents, ABusyMachinesPageGetsEveryBigMessageWholeAndKeepsItsSocket) {
    if (kstest::skipWithoutDisplay()) GTEST_SKIP() << "no display";
    // The sizes of each server's bodies: one small, the others each over
    // the 16 MiB that may wait for a page (one of 60 MB more doubled the
    // time beside the burners). Under the sanitizers every byte costs many
    // times more.
    const std::vector<std::string> sizes = kstest::kSlowdown > 1
                                               ? std::vector<std::string>{"1000000", "17000000"}
                                               : std::vector<std::string>{"1000000", "17000000", "40000000"};
    const std::vector<std::string> servers = {"a", "b"};
    kstest::ProgramLayout l(kPage);
    Json settings = kstest::programSettings(l.t.mkdir("proj"));
    Json commands = Json::object();
    for (const std::string& id : servers) commands.set(id, kstest::fakeLspCommand("bodies", sizes));
    settings.set("languageServers", commands);
    RunningProgram p(l, settings);
    p.errorFile = l.t.at("errors.txt");
    ASSERT_EQ(p.start(), "");

    Json state;
    auto stored = [&] {
        bool ok = false;
        state = Json::parse(kstest::httpRequest(p.port, "GET", "/api/ui-state", "", p.auth, kstest::kWaitMs).body, &ok);
        return ok;
    };
    // Each look is a request to the program: a few a second.
    constexpr int kLookEveryMs = 100;
    ASSERT_TRUE(kstest::eventually([&] { return stored() && (state["open"].boolean || state["closed"].boolean); },
                                   kstest::kWaitMs, kLookEveryMs))
        << "the page never said its socket opened";
    ASSERT_TRUE(state["open"].boolean) << state.dump();

    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    Burners burners{int(cores)};
    for (const std::string& id : servers)
        ASSERT_EQ(p.post("/api/lsp/start", "{\"server\":\"" + id + "\"}").status, 200) << id;
    const size_t all = servers.size() * sizes.size();
    // Waited for as long as messages keep coming: a page on a machine this
    // busy may take long over each, which is no loss.
    bool done = false;
    for (size_t seen = 0;;) {
        const bool moved = kstest::eventually(
            [&] { return stored() && (state["closed"].boolean || state["messages"].asArray().size() > seen); },
            kstest::kWaitMs, kLookEveryMs);
        seen = state["messages"].asArray().size();
        done = state["closed"].boolean || seen >= all;
        if (done || !moved) break;
    }
    EXPECT_TRUE(done) << "the page got " << state["messages"].asArray().size() << " of " << all << " messages";
    EXPECT_FALSE(state["closed"].boolean) << "the page's socket closed: " << state.dump();

    // Each server's messages arrived whole and in its order; the two
    // servers' may interleave.
    for (const std::string& id : servers) {
        std::vector<std::string> got, expected;
        for (const Json& m : state["messages"].asArray())
            if (m.asString().compare(0, id.size() + 1, id + " ") == 0) got.push_back(m.asString());
        for (size_t n = 0; n < sizes.size(); ++n) {
            const std::string body = kstest::fakeLspBigBody(int(n), std::stoull(sizes[n]));
            expected.push_back(id + " " + std::to_string(body.size()) + " " + fnv(body));
        }
        EXPECT_EQ(got, expected) << "server " << id;
    }
    // The burners go before the program's end is checked for what it left.
    burners.stop();
    EXPECT_EQ(p.post("/api/shutdown", "").status, 200);
    p.expectEnded();
}

}  // namespace
