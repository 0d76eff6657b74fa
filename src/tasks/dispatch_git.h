// Small git helpers that the task manager's sources share: a run's outcome,
// a revision safe to put on a command line, staging a worktree.
#pragma once

#include "git.h"
#include "proc.h"

#include <cstdint>
#include <map>
#include <string>

namespace ksdispatch {

// The diff's and the merge's answer for a task without a base commit or folder.
constexpr const char* kNothingToCompare = "there is nothing to compare against";

bool succeeded(const ksproc::Result& r);

// Whether anything stands at path (a link is not followed); false for "".
bool entryExists(const std::string& path);

// A revision or branch that git could take for an option.
bool safeRef(const std::string& ref);

// Whether git ended on its own with exit code 1 (an answer, not a failure).
bool answeredOne(const ksproc::Result& r);

// The submodules a .gitmodules declares: path -> name. source names it for
// git: the worktree's file by default, or "--blob <id>".
constexpr const char* kWorktreeModules = "-f .gitmodules";
bool declaredSubmodules(const std::string& directory, std::map<std::string, std::string>& paths, std::string& error,
                        const std::string& source = kWorktreeModules);

// A path made absolute against folder, with its links resolved; "" when it
// names nothing.
std::string realPath(const std::string& folder, const std::string& path);

// git's messages, read by the git layer's one reader: the first whole line
// of an output, why a check could not tell its answer, why a run failed.
using ksgit::failureLine;
using ksgit::unfinished;
using ksgit::wholeFirstLine;

// The options ksgit::git gives a run by its time limit alone, for a run
// that needs more (an environment of its own).
ksproc::Options plainOptions(uint32_t timeoutMs);

// How long a long git step over a task's files (staging them, their
// commit) may go without getting further before it is ended: a large task
// on a busy machine takes git minutes, which is no reason to refuse it; a
// hung one is still ended. kGitMs unless a test set another (0: that).
uint32_t gitIdleLimitMs();
void setGitIdleLimitMs(uint32_t ms);
// Options for such a step: `base` with that limit, counting idle time only.
ksproc::Options longStepOptions(ksproc::Options base);
// Why such a step failed: git's reason, or that it got no further.
std::string longStepFailure(const ksproc::Result& r, const std::string& args);

// Stages everything in a task's worktree, new files included, and those
// outside a sparse checkout's cone (a task's worktree takes the main
// checkout's): the one place where the manager stages (for the diff, in a
// private index; for the merge's commit, in the worktree's own). `settings`
// go before the command ("-c name=value "). False, with git's reason in
// error, when git did not stage all of it: what is staged then is not the
// task's work, and nothing may be judged or committed from it.
bool stageAll(const std::string& directory, const ksproc::Options& options, std::string& error,
              const std::string& settings = "");

}  // namespace ksdispatch
