// What a git write is asked to write in a checkout, worked out before it
// runs: the paths whose files are read first, so that a write that fails
// is put back, and checked after, so that one git made short is told. It
// never decides what the door holds: the user's code that git may run (a
// hook of any name, a filter, a merge driver) can write anything, so every
// write holds the whole checkout (checkout_write.h).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <string>

namespace kscheckout {

struct Scope {
    std::string from, to;          // the trees (or commits) compared, when it comes from treeChanges
    std::set<std::string> writes;  // every path git is asked to write or remove, from the top
    std::set<std::string> keeps;   // of those, the paths the result has (added or changed, not removed)
    // Of those, HEAD's entry where it has a file or link: "f" + blob id (+
    // "x" when executable), or "l" + blob id.
    std::map<std::string, std::string> head;
    // What git is asked to write there, as head has it ("-" for a path it
    // removes, "c" + id for a submodule's commit).
    std::map<std::string, std::string> theirs;
    // A filter (clean, smudge or process) is set up, or git could not tell:
    // a file's size then says nothing of its blob's.
    bool filters = true;
};

// The paths whose entries differ between two trees (or commits), into
// scope's writes, keeps and head. False with error when git could not tell.
bool treeChanges(const std::string& top, const std::string& from, const std::string& to, Scope& scope,
                 std::string& error);

// A merge worked out in git's object store before the checkout is touched,
// under the configuration the merge itself reads (rename and folder-rename
// detection, their limits): what git will write is known from its result,
// every move its rename detection makes included.
struct MergeResult : Scope {
    std::string tree;      // the tree git's merge writes (conflicted files with their markers)
    std::string conflict;  // git's first CONFLICT line; "" when it merges cleanly
};

// Merges branch into HEAD (the commit `head`) in the object store of the
// checkout at top, as git's merge would, with the user's merge drivers: the
// result is what a task's merge writes, so it runs with the door closed.
// False with error when git could not tell.
bool workOutMerge(const std::string& top, const std::string& head, const std::string& branch, MergeResult& result,
                  std::string& error);

// What git's own merge of the commit `theirs` into `head` writes, worked out
// aside: in a store of the program's own that borrows the checkout's
// objects, with none of the user's settings but those that shape which
// paths a merge writes (rename detection), so none of the user's code (a
// merge driver, a filter, a hook) runs for it and git's merge later runs
// it once, as the user's own merge does. The tree it finds lives in that
// store only: result.tree and result.to are left empty. False with error
// when it could not be worked out.
bool workOutMergeAside(const std::string& top, const std::string& head, const std::string& theirs,
                       MergeResult& result, std::string& error);

// The sizes of the blobs of the tree (or commit) `tree` at `paths`, by blob
// id, added to sizes. False with error when git could not tell.
bool treeSizes(const std::string& top, const std::string& tree, const std::set<std::string>& paths,
               std::map<std::string, uint64_t>& sizes, std::string& error);

// Whether a filter (clean, smudge or process) is set up, into
// scope.filters; true when git could not tell.
void readFilters(const std::string& top, Scope& scope);

// Where `git checkout <name>` goes: the branch of that name, else what the
// name means as a revision (a detached HEAD), else the one remote-tracking
// branch of that name a new branch is made from.
struct SwitchTarget {
    std::string commit;  // "" when it could not be told
    std::string ref;     // the branch HEAD ends on ("refs/heads/<name>"); "" for a detached HEAD
    bool made = false;   // the branch is made from a remote-tracking one
    bool absent = false; // git says there is no branch of that name (not: it could not tell)
    // Known exactly as git will: a local branch or a revision. Git picks a
    // remote-tracking branch by its remotes' fetch settings and
    // checkout.defaultRemote, which this only follows for the usual ones:
    // git's result is then checked against it, never taken from it.
    bool exact = false;
};
SwitchTarget switchTarget(const std::string& top, const std::string& name);

}  // namespace kscheckout
