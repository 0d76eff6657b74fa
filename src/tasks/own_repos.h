// Repositories of their own inside a task's worktree: a folder where the
// agent ran git init (or a clone), as project generators do. Git records
// such a folder as a link to a commit that exists nowhere but in that
// folder, so none of its files could be merged as files, and the removal of
// the worktree would delete it with all its history. A submodule declared
// in .gitmodules is no such folder: it is the repository's own.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace ksdispatch {

// What a route is about to do with a task's worktree.
enum class WorktreeUse {
    Diff,     // show its changes: the folders git would record as links
    Merge,    // merge it and then remove it: every such folder
    Removal,  // remove it: every such folder
};

// Why the worktree at directory may not be used so ("" when it may): the
// reply for Diff and Merge, the reason the worktree is kept for Removal
// (the caller says what was not done). A worktree that git no longer
// knows as one (no .git left) holds nothing that git would delete.
// `cancel`, when given, ends git's listings of the worktree once turned on
// (the task stopped); the answer is then a failure.
std::string ownRepositoryRefusal(const std::string& directory, WorktreeUse use,
                                 const std::shared_ptr<const std::atomic<bool>>& cancel = nullptr);

}  // namespace ksdispatch
