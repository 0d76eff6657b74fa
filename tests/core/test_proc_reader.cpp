// A run whose standard output goes to a reader as it arrives: every byte
// handed over in order and none kept, the output cap still applied, and a
// reader that has all it needs ends an endless child at once.
#include "proc.h"

#include <gtest/gtest.h>

#include <string>

TEST(ProcRunReader, HandsOverTheOutputAsItArrivesWithinItsCap) {
    struct Case {
        const char* name;
        const char* command;
        size_t cap;
        bool stopAfterFirst;  // the reader wants nothing past its first piece
        size_t bytes;         // handed over
        bool stoppedAtCap, stoppedByReader;
        int exitCode;
    } cases[] = {
        {"all of a finite output", "seq 100000", 0, false, 588895, false, false, 0},
        {"an endless writer past the cap", "yes", 100000, false, 100000, true, false, 1},
        {"an endless writer the reader stops", "yes", 0, true, 0, false, true, 1},
        {"one that ignores SIGTERM", "trap '' TERM; yes", 0, true, 0, false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string seen;
        size_t pieces = 0;
        ksproc::Options o;
        o.timeoutMs = 600000;
        o.out = {c.cap, ksproc::OverCap::Stop};
        o.onOut = [&](const char* data, size_t size) {
            ++pieces;
            if (seen.size() < 1000000) seen.append(data, size);
            return !c.stopAfterFirst;
        };
        const ksproc::Result r = ksproc::run(c.command, o);
        EXPECT_TRUE(r.ok);
        EXPECT_TRUE(r.out.empty()) << "handed over, never kept";
        EXPECT_EQ(r.stoppedAtCap, c.stoppedAtCap);
        EXPECT_EQ(r.stoppedByReader, c.stoppedByReader);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.outBytes, seen.size());
        if (c.stopAfterFirst) {
            EXPECT_EQ(pieces, 1u) << "nothing after the reader said no more";
        } else {
            EXPECT_EQ(seen.size(), c.bytes);
        }
        EXPECT_EQ(seen.substr(0, 4), c.command[0] == 's' ? "1\n2\n" : "y\ny\n");
    }
}
