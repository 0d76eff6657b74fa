// Putting the main checkout back after a task's merge that did not go
// through, by what the merge itself wrote, and keeping what could not be
// put back until it is.
#pragma once

#include "files_before.h"

#include <set>
#include <string>
#include <vector>

namespace kscheckout {

// True when the repository has a merge in progress (MERGE_HEAD exists).
bool midMerge(const std::string& repoRoot);

// How the main checkout stands after a merge that did not go through.
enum class AfterMerge {
    Unchanged,  // as it was before the merge (put back, or never touched)
    Landed,     // the merge commit was made after all
    Left,       // holds changes the merge did not make, so nothing was undone
    Partly,     // put back but for the files named in the reason
    Failed,     // could not be read or put back
};

// After a merge into repoRoot that did not go through (a conflict, a hook
// that refused, a time-out, a stop at shutdown): the checkout is put back as
// it was, undoing only what the merge itself wrote. headBefore is HEAD
// before the merge, treeBefore the index written as a tree then ("" when it
// could not be). Runs under the repository's lock, so no change of ours
// came in between; a change from outside (the user's own git) is never
// undone: when the index holds changes outside the files the merge writes,
// the checkout is left as it is and `reason` names them.
AfterMerge putBackAfterMerge(const std::string& repoRoot, const std::string& branch, const std::string& headBefore,
                             const std::string& treeBefore, const std::set<std::string>& mergeWrites,
                             const FilesBefore& files, std::string& reason, std::vector<std::string>& left);

// After a put-back that left the files `left` (of those the merge writes)
// not as they were, a full disk say: their bytes from before the merge are
// kept in a stash entry, and the put-back is tried again before any other
// change of the repository, which is refused until it is done. A file
// someone changed since is theirs: it is left as it is. What the reply
// adds.
std::string keptUntilPutBack(const std::string& repoRoot, const std::string& top, const FilesBefore& writes,
                             const std::vector<std::string>& left);

}  // namespace kscheckout
