// A task's merge into the main checkout, as one write of this module: the
// merge worked out in git's object store before anything is written, the
// checks of the user's files where it writes, the door closed, the record
// kept, git's merge run with the program's own strategy (which writes only
// the paths the merge changes, and never enters a submodule), the result
// checked, and a merge that does not go through put back by its files,
// never writing what it did not write. The task manager does what is the
// task's (its own checkout's commit, its repositories' stores, the removal
// of its checkout and branch) and holds the repository's write lock.
#pragma once

#include <functional>
#include <string>

namespace kscheckout {

struct TaskMerge {
    std::string repoRoot;  // the folder the task was made for, in the main checkout
    std::string branch;    // the task's branch
    std::string worktree;  // the task's checkout
    // The task manager's checks of the main checkout, run once what an
    // earlier merge cut short left there is settled: "" when it may take the
    // merge now, else the refusal. `ref` gets the branch HEAD is on and
    // `lock` git's index lock there.
    std::function<std::string(std::string& ref, std::string& lock)> ready;
    // Run once every check that writes nothing has passed, right before git
    // writes: "" when done, else the refusal (nothing was written).
    std::function<std::string()> beforeWrite;
};

// The checks alone, before the task's own steps: what earlier merges left is
// settled and `ready` asked. "" when the merge may go on; otherwise the
// refusal. `note` gets what was said of earlier merges.
std::string checkTaskMerge(const TaskMerge& merge, std::string& note);

// The merge itself. True once git committed the result worked out before;
// false with error otherwise (the checkout as it was, or the reply says
// what was left and how to undo it). `note` gets what was said of earlier
// merges.
bool mergeTask(const TaskMerge& merge, std::string& note, std::string& error);

}  // namespace kscheckout
