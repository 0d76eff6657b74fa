// Checks on this process's tree of children, for tests that must leave no
// process behind.
#pragma once

#include "allowance.h"

#include <vector>

namespace kstest {

// Makes this process the reaper of orphaned descendants, so a grandchild
// left behind by a stopped child shows up in childPids().
void adoptOrphans();
// Processes whose parent is this process, zombies included.
std::vector<int> childPids();
// Ends and reaps every child of this process (clean-up after a failed check).
void killChildren();
// Reaps a process that became our child when its parent ended (after
// adoptOrphans), once it has ended; waits up to 10 s.
void reapOrphan(int pid);
// Waits until this process has no live child left, reaping the dead ones
// (call it only once everything that reaps its own children has stopped);
// false after timeoutMs.
bool noChildrenLeft(int timeoutMs = kWaitMs);

// True while the process exists and is not a zombie.
bool processAlive(int pid);
// The id of a process that has ended and been reaped (no process has it now).
long deadPid();
// The pids of every living descendant of this process.
std::vector<int> livingDescendants();

}  // namespace kstest

namespace kstest {

// Resident memory of a process (0: this one) in bytes; 0 when unknown.
unsigned long long residentBytes(int pid = 0);
// The most resident memory this process has had since it started or since
// the last resetPeakResident(), in bytes; 0 when unknown.
unsigned long long peakResidentBytes();
// Lowers the peak to the present resident memory; false when the kernel
// refuses.
bool resetPeakResident();

}  // namespace kstest
