// A soak: several clients save, rename, replace, duplicate and trash their
// own files in one workspace, and save their own tracked files, while tasks
// merge into it one after another: tasks that add the clients' names
// (ignored in the user's checkout), that rename a folder main has since
// added to, that change a file under a clean filter (some refused by a hook
// once git has written them), and that conflict with main. Nothing a client
// was answered 200 for may be lost. KS_SOAK_SECONDS sets how long the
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
// A tracked file of the client's own, which no task changes.
std::string trackedOf(int client) { return "u/c" + std::to_string(client) + ".txt"; }

// What the tasks do, in turn.
enum Kind { AddsNames, RenamesFolder, Filtered, Conflicts, kKinds };
const char* const kKindNames[] = {"adds names", "renames a folder", "filtered", "conflicts"};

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
    // A folder tasks rename (git's folder-rename detection moves main's new
    // files along), a notebook under a clean filter that drops its output
    // lines, a file tasks and main both change, the clients' tracked files,
    // and a hook that refuses a merge while `refuse` exists.
    const std::string refuse = work_.at("refuse");
    work_.write("hook", "#!/bin/sh\nif [ -e " + q(refuse) + " ]; then echo 'refused by the hook' >&2; exit 1; fi\n");
    ASSERT_EQ(kstest::sh("cd " + q(repo) +
                         " && git config merge.directoryRenames true"
                         " && git config filter.strip.clean \"sed '/^OUTPUT/d'\" && git config filter.strip.smudge cat"
                         " && printf '*.env\\n' > .gitignore && printf '*.ipynb filter=strip\\n' > .gitattributes"
                         " && mkdir lib0 nb u && printf 'x\\n' > lib0/x.txt && printf 'cell\\n' > nb/shared.ipynb"
                         " && printf 'base\\n' > conflict.txt"
                         " && for c in $(seq 0 " + std::to_string(kClients - 1) + "); do printf 'c\\n' > u/c$c.txt; done"
                         " && git add -A && git commit -qm base && install -m 755 " + q(work_.at("hook")) +
                         " .git/hooks/pre-merge-commit"),
              0);
    FakeClaude fake(FakeClaude::Mode::QuietEof);
    AppFixture fx;
    serve(fx, fake, repo);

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
    std::vector<std::string> trackedModels(kClients);  // the client's tracked file, once it saved it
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
                if (random() % 5 == 0) {
                    // The client's tracked file: a change of the user's that
                    // a merge's put-back may write too.
                    const std::string text = "client " + std::to_string(c) + " tracked " + std::to_string(++serial) + "\n";
                    r = slowPost(fx, "/api/file/write",
                                 body({{"path", "proj/" + trackedOf(c)}, {"contents", text}}).dump(), kSlowMs);
                    if (r.status == 200) {
                        ++answered;
                        trackedModels[c] = text;
                        const std::string now = kstest::readFile(repo + "/" + trackedOf(c));
                        if (now != text) fail(trackedOf(c) + " right after its answer: " + now);
                    }
                    continue;
                }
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

    // Tasks, one after another, of each kind in turn; then merged (or
    // refused: for the user's files, a conflict, the hook).
    int merged = 0, refused = 0, tasks = 0;
    int mergedBy[kKinds] = {}, refusedBy[kKinds] = {};
    std::mt19937 random(99);
    while (std::chrono::steady_clock::now() < end) {
        const Kind kind = static_cast<Kind>(tasks % kKinds);
        const std::string id = create(fx, "{\"task\":\"write t" + std::to_string(tasks) + ".txt\",\"root\":\"proj\"}").at(0);
        ++tasks;
        if (!waitTask(fx, id, "done", 0)) {
            fail("task " + id + " did not finish");
            break;
        }
        std::string change = "true";
        bool refusing = false;
        if (kind == AddsNames) {
            // Two names the user has not now, so that merges go through and
            // race the clients' next writes of them.
            change = ": > .gitignore";
            for (int k = 0, tries = 0; k < 2 && tries < 200; ++tries) {
                const std::string name =
                    nameOf(static_cast<int>(random() % kClients), static_cast<int>(random() % kNamesPerClient));
                if (kstest::sh("test -e " + q(repo + "/" + name)) == 0) continue;
                change += " && printf 'task\\n' > " + name;
                ++k;
            }
        } else if (kind == RenamesFolder) {
            // The task moves the folder; main then adds a file to it, which
            // git moves along.
            change = "git mv lib* lib" + std::to_string(tasks);
            EXPECT_EQ(kstest::sh("cd " + q(repo) + " && d=$(ls -d lib*) && printf 'm\\n' > $d/m" + std::to_string(tasks) +
                                 ".txt && git add $d && git commit -qm m -- $d"),
                      0);
        } else if (kind == Filtered) {
            // Every other one is refused by the hook once git has written it.
            change = "printf 'cell %s\\n' " + std::to_string(tasks) + " >> nb/shared.ipynb";
            refusing = (tasks / kKinds) % 2 == 0;
        } else {
            change = "printf 'task %s\\n' " + std::to_string(tasks) + " > conflict.txt";
            EXPECT_EQ(kstest::sh("cd " + q(repo) + " && printf 'main %s\\n' " + std::to_string(tasks) +
                                 " > conflict.txt && git commit -qm c -- conflict.txt"),
                      0);
        }
        EXPECT_EQ(kstest::sh("cd " + q(worktreeOf(id)) + " && " + change), 0);
        if (refusing) work_.write("refuse", "");
        const kstest::HttpReply m = slowPost(fx, "/api/dispatch/merge", body({{"id", id}}).dump(), kSlowMs);
        ::unlink(refuse.c_str());
        if (m.status == 200) {
            ++merged;
            ++mergedBy[kind];
            if (kind == AddsNames) {
                // The names are the clients' again: tracked no more, ignored again.
                EXPECT_EQ(kstest::sh("cd " + q(repo) + " && git rm -q --cached --ignore-unmatch '*.env' && "
                                     "printf '*.env\\n' > .gitignore && git add .gitignore && git commit -qm again"),
                          0);
            }
        } else {
            ++refused;
            ++refusedBy[kind];
            const std::string error = Json::parse(m.body)["error"].asString();
            // A refusal leaves nothing behind: no merge in progress, nothing
            // it could not put back.
            if (error.find("nothing was changed") == std::string::npos && error.rfind("nothing was merged", 0) != 0)
                fail("merge of a task that " + std::string(kKindNames[kind]) + ": " + error);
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
    for (int c = 0; c < kClients; ++c) {
        if (trackedModels[c].empty()) continue;
        const std::string onDisk = kstest::readFile(repo + "/" + trackedOf(c));
        if (onDisk != trackedModels[c]) {
            ++lost;
            fail(trackedOf(c) + " holds " + onDisk + " instead of " + trackedModels[c]);
        }
    }
    std::printf("soak: %d s, %d operations, %d answered 200, %d tasks, %d merged, %d refused, %d lost\n", seconds,
                operations.load(), answered.load(), tasks, merged, refused, lost);
    for (int k = 0; k < kKinds; ++k)
        std::printf("soak: tasks that %s: %d merged, %d refused\n", kKindNames[k], mergedBy[k], refusedBy[k]);
    for (const std::string& f : failures) ADD_FAILURE() << f;
    EXPECT_EQ(lost, 0);
    EXPECT_GT(merged + refused, 0);
}
