// The real program ended while git switches the checkout to a branch of
// 10,000 files: by each signal a desktop or a terminal sends, by
// /api/shutdown, and by a second signal while the first is being handled.
// The program still ends, leaving no child, and the checkout is wholly one
// branch or the other.
#include "eventually.h"
#include "fixture.h"
#include "http_client.h"
#include "json.h"
#include "proc.h"
#include "process_tree.h"
#include "program_layout.h"
#include "running_program.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

namespace {

using kstest::RunningProgram;

// Enough that git is still writing when the ending comes (and when a second
// signal follows a thousand files later), few enough that the switch ends
// well within the program's 60 s bound for a write at shutdown on a busy
// machine: one that git did not finish in time would be half done.
constexpr int kBigFiles = 10000;

// A repository on main (one README) whose branch "big" adds kBigFiles
// files, d00/f00000.txt first, written by one fast-import.
void makeBigRepo(const std::string& folder) {
    const std::string q = ksproc::quote(folder);
    ASSERT_EQ(kstest::sh("mkdir -p " + q + " && cd " + q +
                         " && git init -q -b main && git config user.email t@t && git config user.name t"
                         " && echo hello > README && git add README && git commit -qm one"
                         " && { printf 'blob\\nmark :1\\ndata 4\\nbig\\n';"
                         " printf 'commit refs/heads/big\\ncommitter t <t@t> 0 +0000\\ndata 4\\nbig\\nfrom refs/heads/main\\n';"
                         " awk 'BEGIN { for (i = 0; i < " + std::to_string(kBigFiles) +
                         "; i++) printf \"M 100644 :1 d%02d/f%05d.txt\\n\", int(i / 1000), i }'; }"
                         " | git fast-import --quiet"),
              0);
}

}  // namespace

TEST(ProgramGitEndings, AnEndingNeverLeavesACheckoutHalfSwitched) {
    if (kstest::skipWithoutDisplay()) GTEST_SKIP() << "no display";
    kstest::adoptOrphans();
    kstest::TempDir made;
    const std::string model = made.at("model");
    makeBigRepo(model);
    const struct {
        const char* name;
        int signal;     // 0: /api/shutdown
        bool twice;     // a second SIGTERM once git has written more
    } kEndings[] = {{"SIGTERM", SIGTERM, false},
                    {"SIGINT", SIGINT, false},
                    {"SIGHUP", SIGHUP, false},
                    {"/api/shutdown", 0, false},
                    {"two SIGTERMs", SIGTERM, true}};
    for (const auto& ending : kEndings) {
        SCOPED_TRACE(ending.name);
        kstest::ProgramLayout l("<!doctype html><html><body>page</body></html>");
        const std::string proj = l.t.at("proj");
        ASSERT_EQ(kstest::sh("cp -a " + ksproc::quote(model) + " " + ksproc::quote(proj)), 0);
        RunningProgram p(l, kstest::programSettings(proj));
        ASSERT_EQ(p.start(), "");

        kstest::HttpReply checkout;
        std::thread request([&] { checkout = p.post("/api/git/checkout", "{\"repo\":\"proj\",\"branch\":\"big\"}"); });
        // Git has begun writing the files.
        const bool writing = kstest::eventually([&] { return kstest::sh("test -e " + ksproc::quote(proj + "/d00/f00000.txt")) == 0; });
        if (!writing) request.join();
        ASSERT_TRUE(writing) << checkout.status << " " << checkout.body;
        if (ending.signal) {
            ::kill(p.pid, ending.signal);
        } else {
            const kstest::HttpReply r = p.post("/api/shutdown", "");
            EXPECT_EQ(r.status, 200) << r.body;
        }
        if (ending.twice) {
            // The first is being handled while git writes on.
            const std::string later = proj + "/d01/f01000.txt";
            kstest::eventually([&] { return p.reap() || kstest::sh("test -e " + ksproc::quote(later)) == 0; });
            if (!p.reap()) ::kill(p.pid, SIGTERM);
        }
        p.expectEnded();
        request.join();

        EXPECT_EQ(kstest::shOut("git -C " + ksproc::quote(proj) + " status --porcelain | head -5"), "");
        EXPECT_NE(kstest::sh("test -e " + ksproc::quote(proj + "/.git/index.lock")), 0);
        const std::string head = kstest::shOut("git -C " + ksproc::quote(proj) + " symbolic-ref --short HEAD");
        const std::string files = kstest::shOut("git -C " + ksproc::quote(proj) + " ls-files | wc -l");
        if (head == "big\n") {
            EXPECT_EQ(files, std::to_string(kBigFiles + 1) + "\n");
        } else {
            EXPECT_EQ(head, "main\n");
            EXPECT_EQ(files, "1\n");
            EXPECT_NE(kstest::sh("test -e " + ksproc::quote(proj + "/d00")), 0);
        }
    }
}
