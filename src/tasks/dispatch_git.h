// Small git helpers that the task manager's sources share: a run's outcome,
// a revision safe to put on a command line, staging a worktree.
#pragma once

#include "proc.h"

#include <cstdint>
#include <string>

namespace ksdispatch {

// The diff's and the merge's answer for a task without a base commit or folder.
constexpr const char* kNothingToCompare = "there is nothing to compare against";

bool succeeded(const ksproc::Result& r);

// A revision or branch that git could take for an option.
bool safeRef(const std::string& ref);

// The first line of one of git's outputs, preferring `first` when it has text.
std::string gitLine(const std::string& first, const std::string& second);

// Why a check could not tell its answer: it did not start, or ran out of time.
std::string unfinished(const ksproc::Result& r);

// The options ksgit::git gives a run by its time limit alone, for a run
// that needs more (an environment of its own).
ksproc::Options plainOptions(uint32_t timeoutMs);

// Stages everything in a task's worktree, new files included: the one place
// where the manager stages (for the diff, in a private index; for the merge's
// commit, in the worktree's own). `settings` go before the command ("-c
// name=value ").
void stageAll(const std::string& directory, const ksproc::Options& options, const std::string& settings = "");

}  // namespace ksdispatch
