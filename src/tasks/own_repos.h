// Repositories of their own inside a task's worktree: a folder where the
// agent ran git init (or a clone), as project generators do. Git records
// such a folder as a link to a commit that exists nowhere but in that
// folder, so none of its files could be merged as files, and the removal of
// the worktree would delete it with all its history. A submodule declared
// in .gitmodules is no such folder: it is the repository's own.
#pragma once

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
std::string ownRepositoryRefusal(const std::string& directory, WorktreeUse use);

// What the repositories in a task's worktree hold beyond the files a merge
// takes: the stores git keeps for the task's submodules under the task's
// own git folder (removed with the worktree), and the clones of the user's
// repositories the agent put in a declared submodule's place. A merge keeps
// all of it in the user's own stores, or is refused before anything is
// written.
class KeptStores {
public:
    // Works out, writing nothing, whether everything those repositories
    // hold (commits, branches, tags, stashes, notes, commits their reflogs
    // alone name, uncommitted changes and untracked files) can be kept once
    // the worktree at directory is gone: "" when it can, else the merge's
    // refusal, naming each folder and what only it holds. branch is the
    // task's, the name its submodule commits keep in the user's stores.
    std::string refusal(const std::string& directory, const std::string& branch);
    // Puts into the user's stores what refusal found only the task holds:
    // a submodule's commits fetched into the user's store of that submodule,
    // on a new branch named after the task's (the first of branch, branch-2,
    // ... that the store does not have: no ref of the user's is moved); a
    // submodule's store the user has none of moved into place. "" when
    // done, else the merge's refusal.
    std::string keep() const;

private:
    struct Fetch {
        std::string from, into;  // the task's store, the user's
        std::string head;        // the commit fetched: the task's store's HEAD
    };
    struct Move {
        std::string from, into;  // the task's store, its place among the user's
        std::string folder;      // its checkout in the worktree; "" when none
    };
    std::string branch_;
    std::vector<Fetch> fetches_;
    std::vector<Move> moves_;
};

}  // namespace ksdispatch
