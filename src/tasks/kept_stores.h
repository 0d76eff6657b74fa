// What a task's own repositories hold that the user's do not, and keeping
// it when the task's worktree goes.
#pragma once

#include <string>
#include <vector>

namespace ksdispatch {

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
