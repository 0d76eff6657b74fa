// The steps of a task's merge into the main checkout that run git's merge
// and put back what it wrote when it does not go through: the merge with
// the program's own strategy, the room it needs, its reasons, and the
// put-back with what a put-back that cannot finish leaves behind.
#pragma once

#include "merge_writes.h"
#include "proc.h"

#include <set>
#include <string>
#include <vector>

namespace ksdispatch {

// True when the repository has a merge in progress (MERGE_HEAD exists).
bool midMerge(const std::string& repoRoot);

// Some of the paths for a message: the first few, then how many more.
std::string someNames(const std::vector<std::string>& paths);

// The path of `name` in the git folder of the checkout at repoRoot; "" when
// git cannot tell.
std::string gitPath(const std::string& repoRoot, const std::string& name);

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
                             const MergeWrites& files, std::string& reason, std::vector<std::string>& left);

// After a put-back that left the files `left` (of those the merge writes)
// not as they were, a full disk say: their bytes from before the merge are
// kept in a stash entry, and the put-back is tried again before any other
// change of the repository, which is refused until it is done. A file
// someone changed since is theirs: it is left as it is. What the reply
// adds.
std::string keptUntilPutBack(const std::string& repoRoot, const std::string& top, const MergeWrites& writes,
                             const std::vector<std::string>& left);

// A reason as one sentence: git's own ends with a period already.
std::string sentence(const std::string& why);

// The refusal while git's index lock of the checkout stands.
std::string lockRefusal(const std::string& lock, const std::string& repoRoot);

// Whether git met a lock held by another (its index lock, or the stash it
// makes first, which takes the same lock).
bool lockMet(const ksproc::Result& r);

// Whether the file system of the checkout at top has room for what the
// merge writes: the files it adds or changes (less those it replaces, which
// git removes first), a new index beside the old one (at `index`), and a
// margin for git's own records. False with `why` when it has not, or git
// could not tell.
bool roomForMerge(const std::string& top, const MergeResult& result, const std::string& index, std::string& why);

// Why a merge did not go through, for a message: git's CONFLICT line when
// there is one, else the first line of its output (or error output).
std::string mergeFailure(const ksproc::Result& merged, const std::string& args);

// The task's branch merged into repoRoot, whose HEAD is `head`, as worked
// out before (`tree`), by git's merge with the program's strategy, whatever
// the user's settings of git's merge command: no autostash, no squash, a
// commit, that strategy and no other (pull.twohead), and no
// branch.<name>.mergeOptions at all: its strategies and strategy options
// add to those given here, so it is set empty for the branch HEAD is on.
// Its name goes through git's parameters in the environment, which keep a
// name with "=" whole. What the user has staged is refused as git's own
// merge refuses it, and so are the user's changes where the merge writes,
// in git's merge's words.
//
// `name` is the branch HEAD is on (refs/heads/...), `staged` whether the
// index differed from HEAD's tree.
ksproc::Result mergeAsWorkedOut(const std::string& repoRoot, const std::string& name, const std::string& head,
                                bool staged, const std::string& tree, const std::string& branch);

// Whether git refused the merge for the user's own changes in the checkout
// (staged or not, or untracked files where the merge writes).
bool refusedForLocalChanges(const ksproc::Result& merged);

}  // namespace ksdispatch
