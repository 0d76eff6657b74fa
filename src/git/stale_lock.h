// The lock files git takes (index.lock) and what our git leaves of them.
// Git removes its own locks whenever it ends on its own or by a polite
// signal; a run of ours ended by SIGKILL (past its grace, or by something
// else) or by a crash may leave one, and while that lock is there no git
// can change the checkout. Git lets go of the index lock at times while it
// still runs (around a pre-merge-commit hook, say), and the user's own git
// may take it then: a lock is removed only when it is certain that no one
// else's git can hold it.
#pragma once

#include "proc.h"

#include <string>
#include <vector>

namespace ksgit {

// How long removeLockOurGitLeft waits for a git at work in the repository
// to end (a status that looks in on it) before it leaves the lock be.
constexpr int kLockSettleMs = 1000;

// Whether git was ended by a signal, ours (its time limit, a cap, the
// program's end) or another's: the one ending on which it may leave a lock.
bool endedBySignal(const ksproc::Result& r);

// After a run of git in the checkout at top that `run` tells of, when the
// lock file at `lock` was not there as the run began: removes it when git
// was ended by a signal and no process is at work there (none holds the
// lock open, no git has its working folder in the checkout or in the
// folder that holds the lock), and the file is still the one first seen.
// True when it removed the lock.
bool removeLockOurGitLeft(const std::string& top, const std::string& lock, const ksproc::Result& run);

// Whether any process but ours holds the file at `lock` open, or is a git
// whose working folder lies in one of `places` (canonical folders); a git
// that cannot be looked at counts as at work.
bool gitAtWork(const std::vector<std::string>& places, const std::string& lock);

}  // namespace ksgit
