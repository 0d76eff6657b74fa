// How long tests wait. Every deadline for a fact is an upper bound, not the
// time things take: a wait ends as soon as its fact holds, so one generous
// deadline costs nothing when things go well, and holds on a machine loaded
// several times over its cores under the sanitizers. A program that truly
// does not end still fails its test, within CTest's per-test time-out
// (CMakeLists.txt: 300 s plain, 600 s with the sanitizers).
#pragma once

namespace kstest {

// How many times longer than a plain build this build may take (CMake sets
// it for the sanitizer builds).
#ifdef KS_TEST_SLOWDOWN
constexpr int kSlowdown = KS_TEST_SLOWDOWN;
#else
constexpr int kSlowdown = 1;
#endif

// The one deadline for a fact: an event, a child starting or ending, a
// reply, a file appearing. Tests pass no shorter one of their own. It stays
// below the 300 s that the tests' stand-ins for "forever" (a hook's
// `sleep 300`) last, so that such a stand-in never ends inside a wait.
constexpr int kWaitMs = kSlowdown > 1 ? 240000 : 120000;
// The real program starting with its window (until its session file is there).
constexpr int kProgramStartMs = kWaitMs;
// The real program ending, and every child of it, once asked to. A git
// write running at shutdown holds the end for up to 60 s by design
// (ksproc::kShutdownWriteBoundMs, checked in running_program.cpp), and the
// rest of the end comes after it.
constexpr int kProgramExitMs = kWaitMs;
// One request of the application's routes answered. A route may run git
// before it answers (a merge's own run is bounded at 120 s) and wait for
// another change of the same repository.
constexpr int kReplyMs = kSlowdown > 1 ? 300000 : 180000;

// How many rounds of 10 ms a test's gate (a hook, or a git in front of the
// real one, that holds until the test writes a file) waits before it gives
// up: twice the deadline for a fact, so that a gate never opens by itself
// while the test still waits on something the gate holds back.
constexpr int kGateRounds = 2 * kWaitMs / 10;

// How long a test watches for something that must NOT happen (an event
// that never comes, a wait that must go on). Short by nature: it is spent
// in full on every passing run, and a longer one proves no more.
constexpr int kQuietMs = 1000 * kSlowdown;

}  // namespace kstest
