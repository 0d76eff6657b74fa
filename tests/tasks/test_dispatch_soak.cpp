// A soak: several clients save, rename, replace, duplicate and trash their
// own files in one workspace while tasks that add those same names (ignored
// in the user's checkout) merge into it, one after another. Nothing a
// client was answered 200 for may be lost. KS_SOAK_SECONDS sets how long the
// clients run (15 s by default; the long run is 300 s).
#include "app.h"
#include "dispatch.h"
#include "startup.h"

#include <gtest/gtest.h>

#include <app_fixture.h>
#include <dispatch_fixture.h>
#include <eventually.h>
#include <fake_claude.h>
#include <http_client.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using kstest::AppFixture;
using kstest::FakeClaude;
using ksjson::Json;

namespace {

constexpr int kClients = 4;
constexpr int kNamesPerClient = 12;
constexpr int kSlowMs = 300000;  // a write may wait for a whole merge on a loaded machine

std::string nameOf(int client, int n) { return "c" + std::to_string(client) + "_" + std::to_string(n) + ".env"; }

std::string replaced(std::string text) {
    for (std::size_t at = text.find("foo"); at != std::string::npos; at = text.find("foo", at + 3)) text.replace(at, 3, "bar");
    return text;
}

class DispatchSoak : public kstest::DispatchFixture {};

}  // namespace

TEST_F(DispatchSoak, NoChangeAnsweredIsLostWhileTasksMerge) {
    const char* env = std::getenv("KS_SOAK_SECONDS");
    const int seconds = env && std::atoi(env) > 0 ? std::atoi(env) : 15;
    const std::string repo = makeRepo();
    ASSERT_EQ(kstest::sh("cd " + q(repo) + " && printf '*.env\\n' > .gitignore && git add .gitignore && git commit -qm ignore"),
              0);
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    useFake(fx, fake.program(), {{"proj", repo}});
    buildRepos(fx.app());
    fx.post("/api/dispatch/limit", "{\"limit\":4}");

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::atomic<int> operations{0}, answered{0};
    std::mutex failuresMutex;
    std::vector<std::string> failures;  // guarded by failuresMutex
    auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(failuresMutex);
        if (failures.size() < 20) failures.push_back(what);
    };

    // What each client knows it wrote and was answered 200 for: a name's
    // text, or nothing where it moved or trashed it.
    std::vector<std::map<std::string, std::string>> models(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            std::mt19937 random(static_cast<unsigned>(c * 7919 + 17));
            std::map<std::string, std::string>& model = models[c];
            int serial = 0;
            while (std::chrono::steady_clock::now() < end) {
                const std::string name = nameOf(c, static_cast<int>(random() % kNamesPerClient));
                const std::string path = "proj/" + name;
                const auto known = model.find(name);
                const int op = static_cast<int>(random() % 10);
                kstest::HttpReply r;
                ++operations;
                if (known == model.end() && op >= 5) continue;  // trashed names stay away a while
                if (op < 3 || known == model.end()) {
                    const std::string text = "client " + std::to_string(c) + " save " + std::to_string(++serial) + " foo\n";
                    r = slowPost(fx, "/api/file/write", body({{"path", path}, {"contents", text}}).dump(), kSlowMs);
                    if (r.status == 200) model[name] = text;
                } else if (op < 5) {
                    const std::string to = nameOf(c, static_cast<int>(random() % kNamesPerClient));
                    if (to == name || model.count(to)) continue;
                    r = slowPost(fx, "/api/file/rename", body({{"from", path}, {"to", "proj/" + to}}).dump(), kSlowMs);
                    if (r.status == 200) {
                        model[to] = known->second;
                        model.erase(name);
                    }
                } else if (op < 7) {
                    Json paths = Json::array();
                    paths.push(path);
                    r = slowPost(fx, "/api/search/replace",
                                 body({{"query", "foo"}, {"replacement", "bar"}, {"paths", paths}}).dump(), kSlowMs);
                    const Json reply = Json::parse(r.body);
                    if (r.status == 200 && !reply["changed"].asArray().empty()) model[name] = replaced(known->second);
                } else if (op < 8) {
                    r = slowPost(fx, "/api/file/duplicate", body({{"path", path}}).dump(), kSlowMs);
                } else {
                    r = slowPost(fx, "/api/file/delete", body({{"path", path}}).dump(), kSlowMs);
                    if (r.status == 200) model.erase(name);
                }
                if (r.status == 200) ++answered;
                // Every answer is true the moment it is given, too.
                if (r.status == 200 && model.count(name)) {
                    const std::string now = kstest::readFile(repo + "/" + name);
                    if (now != model[name]) fail(name + " right after its answer: " + now);
                }
            }
        });
    }

    // Tasks, one after another, each adding some of the clients' names and
    // no longer ignoring them; then merged (or refused for the user's files).
    int merged = 0, refused = 0, tasks = 0;
    std::mt19937 random(99);
    while (std::chrono::steady_clock::now() < end) {
        const std::string id = create(fx, "{\"task\":\"write t" + std::to_string(tasks) + ".txt\",\"root\":\"proj\"}").at(0);
        ++tasks;
        if (!waitTask(fx, id, "done", 0, 60000)) {
            fail("task " + id + " did not finish");
            break;
        }
        // Two names the user has not now, so that merges go through and
        // race the clients' next writes of them.
        std::string change = ": > .gitignore";
        for (int k = 0, tries = 0; k < 2 && tries < 200; ++tries) {
            const std::string name = nameOf(static_cast<int>(random() % kClients), static_cast<int>(random() % kNamesPerClient));
            if (kstest::sh("test -e " + q(repo + "/" + name)) == 0) continue;
            change += " && printf 'task\\n' > " + name;
            ++k;
        }
        EXPECT_EQ(kstest::sh("cd " + q(worktreeOf(id)) + " && " + change), 0);
        const kstest::HttpReply m = slowPost(fx, "/api/dispatch/merge", body({{"id", id}}).dump(), kSlowMs);
        if (m.status == 200) {
            ++merged;
            // The names are the clients' again: tracked no more, ignored again.
            EXPECT_EQ(kstest::sh("cd " + q(repo) + " && git rm -q --cached --ignore-unmatch '*.env' && "
                                 "printf '*.env\\n' > .gitignore && git add .gitignore && git commit -qm again"),
                      0);
        } else {
            ++refused;
            post(fx, "discard", body({{"id", id}}));
        }
    }
    for (std::thread& t : clients) t.join();

    int lost = 0;
    for (int c = 0; c < kClients; ++c) {
        for (const auto& entry : models[c]) {
            const std::string onDisk = kstest::readFile(repo + "/" + entry.first);
            if (onDisk != entry.second) {
                ++lost;
                fail(entry.first + " holds " + onDisk + " instead of " + entry.second);
            }
        }
    }
    std::printf("soak: %d s, %d operations, %d answered 200, %d tasks, %d merged, %d refused, %d lost\n", seconds,
                operations.load(), answered.load(), tasks, merged, refused, lost);
    for (const std::string& f : failures) ADD_FAILURE() << f;
    EXPECT_EQ(lost, 0);
    EXPECT_GT(merged + refused, 0);
}
