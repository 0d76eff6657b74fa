// How long tests wait for facts. Every deadline here is an upper bound, not
// the time things take: a wait ends as soon as its fact holds. Sanitizer
// builds run several times slower, and on a busy machine slower still, so
// there the deadlines are longer; a program that truly does not end still
// fails its test, well within CTest's per-test time-out.
#pragma once

namespace kstest {

// How many times longer than a plain build this build may take (CMake sets
// it for the sanitizer builds).
#ifdef KS_TEST_SLOWDOWN
constexpr int kSlowdown = KS_TEST_SLOWDOWN;
#else
constexpr int kSlowdown = 1;
#endif

// Something asynchronous: an event, a child starting or ending, a reply.
constexpr int kWaitMs = 10000 * kSlowdown;
// The real program starting with its window (until its session file is there).
constexpr int kProgramStartMs = kSlowdown > 1 ? 120000 : 60000;
// The real program ending, and every child of it, once asked to. A git
// write running at shutdown holds the end for up to 60 s by design
// (ksproc::kShutdownWriteBoundMs, checked in running_program.cpp), and the
// rest of the end comes after it.
constexpr int kProgramExitMs = kSlowdown > 1 ? 180000 : 120000;
// One request of the application's routes answered. A route may run git
// before it answers (a merge's own run is bounded at 120 s) and wait for
// another change of the same repository.
constexpr int kReplyMs = kSlowdown > 1 ? 300000 : 180000;

}  // namespace kstest
