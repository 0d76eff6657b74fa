// What a git write may write in a checkout, worked out before it runs: the
// paths it is asked to write, and whether nothing can widen them. Git writes
// more than its paths wherever a hook it runs, a filter it runs, or a
// submodule it updates may write anything at all; where the paths cannot be
// worked out exactly (a lookup that fails, an unborn HEAD, a merge git's
// merge-tree refuses, settings that add to git's merge), the door closes on
// the whole checkout instead.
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
    // Why git may write more than `writes` ("" when nothing can widen them):
    // the door then closes on the whole checkout.
    std::string wider;
    // A filter (clean, smudge or process) is set up, or git could not tell.
    bool filters = true;
    bool exact() const { return wider.empty(); }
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
// checkout at top. False with error when git could not tell.
bool workOutMerge(const std::string& top, const std::string& head, const std::string& branch, MergeResult& result,
                  std::string& error);

// The sizes of the blobs of the tree (or commit) `tree` at `paths`, by blob
// id, added to sizes. False with error when git could not tell.
bool treeSizes(const std::string& top, const std::string& tree, const std::set<std::string>& paths,
               std::map<std::string, uint64_t>& sizes, std::string& error);

// What, besides the paths it is asked to write, a git write in the checkout
// at top may write: one of `hooks` that the repository has, a filter
// (clean, smudge or process) it has set up, or, with `submodules`, the
// submodules git updates (submodule.recurse). Sets scope.filters, and when
// the scope is exact so far and one of them widens it, scope.wider; what
// git could not tell widens it too.
void widen(const std::string& top, Scope& scope, std::initializer_list<const char*> hooks, bool submodules);

// The hooks git runs for each kind of write.
extern const std::initializer_list<const char*> kSwitchHooks;  // checkout of a branch, or of paths
extern const std::initializer_list<const char*> kMergeHooks;   // a merge that commits
extern const std::initializer_list<const char*> kForwardHooks; // a fast-forward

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
    // checkout.defaultRemote, which this only follows for the usual ones.
    bool exact = false;
};
SwitchTarget switchTarget(const std::string& top, const std::string& name);

}  // namespace kscheckout
