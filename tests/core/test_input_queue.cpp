// The input queue of a child, against a pipe whose reader the test plays:
// order, the urgent lane, the cap, a reader that goes away, and stop.
#include "input_queue.h"

#include "eventually.h"
#include "proc.h"
#include "thread_count.h"

#include <gtest/gtest.h>

#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>

namespace {

using ksproc::InputQueue;
using ksproc::InputResult;
using kstest::eventually;

// A pipe with a non-blocking write end, as children's inputs are.
struct Pipe {
    ksproc::UniqueFd read, write;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read.reset(fds[0]);
        write.reset(fds[1]);
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    }
    // Reads until `count` bytes came, or nothing came for the deadline.
    std::string take(size_t count) {
        std::string out;
        char buf[65536];
        while (out.size() < count) {
            pollfd p{read.get(), POLLIN, 0};
            if (::poll(&p, 1, kstest::kWaitMs) <= 0) break;
            const ssize_t n = ::read(read.get(), buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, size_t(n));
        }
        return out;
    }
    // Everything the pipe holds now.
    std::string drain() {
        ::fcntl(read.get(), F_SETFL, O_NONBLOCK);
        std::string out;
        char buf[65536];
        for (ssize_t n; (n = ::read(read.get(), buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
        ::fcntl(read.get(), F_SETFL, 0);
        return out;
    }
};

TEST(InputQueue, MessagesArriveWholeAndInOrderWithUrgentOnesAheadOfThoseNotBegun) {
    Pipe pipe;
    InputQueue queue(size_t(4) << 20);
    queue.open(pipe.write.get());
    const std::string a(1 << 20, 'a'), b(100000, 'b'), c(5000, 'c');
    EXPECT_EQ(queue.push(a), InputResult::Queued);  // begun: the pipe took its start
    EXPECT_GT(queue.queuedBytes(), 0u);
    EXPECT_EQ(queue.push(b), InputResult::Queued);
    EXPECT_EQ(queue.push("U1", true), InputResult::Queued);
    EXPECT_EQ(queue.push(c), InputResult::Queued);
    EXPECT_EQ(queue.push("U2", true), InputResult::Queued);
    const std::string expected = a + "U1" + "U2" + b + c;
    const std::string got = pipe.take(expected.size());
    EXPECT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size() && i < expected.size(); ++i)
        if (got[i] != expected[i]) {
            ADD_FAILURE() << "differs at " << i << ": " << got.substr(i, 20);
            break;
        }
    EXPECT_TRUE(eventually([&] { return queue.queuedBytes() == 0; }));
    queue.stop();
}

TEST(InputQueue, RefusesWhatWouldPassTheCapButKeepsRoomForUrgentMessages) {
    Pipe pipe;
    const size_t cap = 256 * 1024;
    InputQueue queue(cap);
    queue.open(pipe.write.get());
    EXPECT_EQ(queue.push(std::string(cap + 1, 't')), InputResult::TooLarge);
    const std::string chunk(100000, 'x');
    int accepted = 0;
    InputResult r;
    while ((r = queue.push(chunk)) == InputResult::Queued) ++accepted;
    EXPECT_EQ(r, InputResult::Full);
    EXPECT_GE(accepted, 2);  // the pipe's share, then the cap
    EXPECT_LE(queue.queuedBytes(), cap);
    EXPECT_EQ(queue.push(std::string(1000, 'u'), true), InputResult::Queued);
    EXPECT_EQ(queue.push(std::string(cap, 'u'), true), InputResult::Full);  // past the reserve
    // Once the reader reads, the room comes back.
    pipe.take(size_t(accepted) * chunk.size() + 1000);
    EXPECT_TRUE(eventually([&] { return queue.push(chunk) == InputResult::Queued; }));
    queue.stop();
}

TEST(InputQueue, AReaderThatGoesAwayClosesTheInput) {
    {
        // At once: the write fails with EPIPE, never a SIGPIPE.
        Pipe pipe;
        InputQueue queue;
        queue.open(pipe.write.get());
        pipe.read.reset();
        EXPECT_EQ(queue.push("hello"), InputResult::Closed);
        EXPECT_EQ(queue.push("again"), InputResult::Closed);
    }
    {
        // While input waits: the writer notices and drops it.
        Pipe pipe;
        InputQueue queue;
        queue.open(pipe.write.get());
        EXPECT_EQ(queue.push(std::string(1 << 20, 'w')), InputResult::Queued);
        pipe.read.reset();
        EXPECT_TRUE(eventually([&] { return queue.queuedBytes() == 0; }));
        EXPECT_EQ(queue.push("x"), InputResult::Closed);
    }
}

TEST(InputQueue, StopDropsWhatWaitsAndLeavesNoThread) {
    // A sanitizer's runtime may start a thread of its own along with the
    // first thread of ours: it is there before the count.
    std::thread([] {}).join();
    const int before = kstest::threadCount();
    Pipe pipe;
    InputQueue queue;
    EXPECT_EQ(queue.push("not open"), InputResult::Closed);
    queue.open(pipe.write.get());
    EXPECT_EQ(queue.push("small"), InputResult::Queued);
    EXPECT_EQ(kstest::threadCount(), before);  // nothing waited: no writer was needed
    EXPECT_EQ(queue.push(std::string(1 << 20, 's')), InputResult::Queued);
    EXPECT_EQ(kstest::threadCount(), before + 1);
    queue.stop();
    queue.stop();
    EXPECT_EQ(kstest::threadCount(), before);
    EXPECT_EQ(queue.queuedBytes(), 0u);
    EXPECT_EQ(queue.push("after"), InputResult::Closed);
    // Opened again, it takes input again.
    EXPECT_EQ(pipe.drain().substr(0, 5), "small");
    queue.open(pipe.write.get());
    EXPECT_EQ(queue.push("again"), InputResult::Queued);
    EXPECT_EQ(pipe.take(5), "again");
}

}  // namespace
