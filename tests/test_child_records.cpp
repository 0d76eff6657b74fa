// The terminal record ends their child's whole
// process group and reap it, with or without a waiter thread of their own.
#include "proc.h"
#include "terminal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// A child that ends when its input closes or on SIGTERM/SIGHUP, with a
// grandchild in its group that ignores both.
struct Started {
    ksproc::Child child;
    int grandchild = -1;
};

Started startFamily() {
    Started s;
    std::string error;
    EXPECT_TRUE(ksproc::spawnPiped("(trap '' TERM HUP; while :; do sleep 1; done) & echo $!; cat >/dev/null", "", {},
                                   true, s.child, error))
        << error;
    std::string line;
    char c;
    while (read(s.child.stdoutFd.get(), &c, 1) == 1 && c != '\n') line += c;
    s.grandchild = atoi(line.c_str());
    EXPECT_GT(s.grandchild, 0);
    return s;
}

bool reaped(int pid) { return waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// Runs `stop` on a record that holds the family; with a waiter, the record's
// own thread reaps the child as the real owners do.
template <typename Record, typename Setup, typename Stop>
void checkStops(bool withWaiter, Setup setup, Stop stop) {
    SCOPED_TRACE(withWaiter ? "with a waiter" : "without a waiter");
    Started s = startFamily();
    const int pid = s.child.pid;
    ASSERT_GT(pid, 0);
    Record record;
    record.pid = pid;
    record.exitWatch.open(pid);
    setup(record, s.child);
    if (withWaiter) record.waiter = std::thread([pid] { ksproc::reap(pid); });
    stop(record);
    EXPECT_FALSE(ksproc::detail::groupAlive(pid));
    EXPECT_TRUE(reaped(pid));
    stop(record);  // repeatable
    if (!reaped(pid)) ksproc::stopAndReap(pid, SIGKILL, 0);
}

}  // namespace

TEST(ChildRecords, TerminalTerminate) {
    for (bool withWaiter : {false, true}) {
        checkStops<ksterm::Terminal>(
            withWaiter,
            [](ksterm::Terminal& r, ksproc::Child& c) {
                // Stands in for the pty master; the input pipe stays with
                // the test, so only the hang-up can end the shell.
                r.fd = std::move(c.stdoutFd);
                r.running = true;
            },
            [](ksterm::Terminal& r) {
                r.terminate();
                r.cleanup();
                EXPECT_FALSE(r.fd);
            });
    }
}
