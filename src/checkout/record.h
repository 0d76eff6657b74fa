// A record on disk of a task's merge while it changes the main checkout,
// so that what a program killed in the middle left is found and settled:
// before the next git write into that checkout and at the next start.
//
// A record names the repository by what identifies it (its top folder's and
// its git folder's device and inode, not its path alone) and the exact
// state the merge makes: the branch, HEAD before, the task's commit, the
// tree worked out (which is also the index the merge stages) and the index
// before. The program acts on a record only when the checkout is in exactly
// one of the states the merge itself makes:
//   - the merge's result staged and nothing else (HEAD unchanged, the index
//     the merge's, the files it wrote as it wrote them): undone, writing
//     only the paths the merge wrote;
//   - the merge committed (HEAD the merge commit of the recorded parents,
//     with the tree worked out), MERGE_HEAD left or not: finished as git's
//     own `merge --quit` would, and the task's checkout and branch removed
//     when they hold exactly the merged commit, kept otherwise;
//   - nothing of it left (HEAD, the index and the files as before).
// In any other state nothing is changed, unstaged or aborted: what was left
// and the command that finishes or undoes it are said, at start on the
// error output and in the reply of the next git write into that checkout,
// after which the record goes. So is a kept task's checkout or branch, and
// what the record held when another checkout stands at its path (a copy
// put back), where nothing is changed. A record whose checkout cannot be
// reached is kept, and said at each start with its file's path, until the
// checkout is back or the user removes that file.
//
// The records lie in the program's own data folder (checked, private, kept
// across restarts), one file per merge, held locked (flock) by the program
// that merges: a record nobody holds is one whose program ended. They are
// not kept in the repository's git folder: a restarted program knows no
// task, so it would not know where to look, and a record there could be
// written by anyone who can write the repository.
#pragma once

#include "proc.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kscheckout {

// What a task's merge makes of the main checkout.
struct MergeState {
    std::string top;         // the checkout's top
    std::string ref;         // the branch HEAD is on (refs/heads/...)
    std::string head;        // HEAD before
    std::string theirs;      // the task's commit, merged
    std::string tree;        // the tree worked out: the index the merge stages, the merge commit's tree
    std::string treeBefore;  // the index before, as a tree
    std::string worktree;    // the task's checkout
    std::string branch;      // the task's branch
    std::set<std::string> writes;  // the paths the merge writes
};

class Record {
public:
    Record() = default;
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    // Lets go of the record, leaving it on disk unless end() removed it.
    ~Record() = default;

    // Writes the record of a merge about to change the checkout. False with
    // error when it cannot be kept (then the merge must not start).
    // `gitDir`: the checkout's git folder as git named it ("": asked here).
    bool begin(const MergeState& state, std::string& error, const std::string& gitDir = std::string());
    // The merge ended and the checkout is whole: the record goes.
    void end();

private:
    ksproc::UniqueFd folder_;
    ksproc::UniqueFd file_;
    std::string name_;
};

// What the task manager left of a task whose merge it found committed.
struct TaskLeft {
    std::string said;   // what was kept and why, with what removes it; "" when nothing needs saying
    bool kept = false;  // the task's checkout or branch is kept: said again by the next write there
};

// What the task manager does once a merge it finds committed is finished:
// the task's checkout and branch go as after a merge when they hold
// exactly the merged commit. Set by the task manager at start (`owner`),
// and cleared by the same owner (an empty handle); without one they stay.
using MergedTask = std::function<TaskLeft(const MergeState& state)>;
void setMergedTask(const void* owner, MergedTask handle);

// What was found of the merges of programs that ended in the middle.
struct Leftover {
    std::string top;
    std::string said;     // what was done, or what was left and what to run
    bool settled = false;  // the checkout is as the program made it whole (undone, finished, or nothing left)
                           // (a task's checkout or branch may still be kept)
    bool kept = false;     // could not be told now (a git still works there): the record stays
};

// Settles what merges of programs that ended in the middle left, for the
// checkout at top ("" for every checkout; for one, the records made in it
// and those of the path it stands at). `atStart`: a record with something
// left to tell (a state the program did not make, another checkout at its
// path, a task's checkout kept) stays after being told, to be told again in
// the next write's reply; otherwise it goes once told. A record whose
// checkout cannot be reached stays. Records of running programs are left
// alone.
std::vector<Leftover> settleLeftovers(const std::string& top, bool atStart = false);

// How the records are settled beside the program's own writes (the
// start's settling, which runs beside the server).
struct Settling {
    // A record with something left to tell stays, as with atStart above.
    bool atStart = false;
    // Where given, each record is handed here with its checkout's path (""
    // when it names none) and its judging, which the caller runs once it
    // holds what a git write into that checkout holds (the repository's
    // write lock, the door), or never (the record then stays). Without it
    // the records are judged here, in turn.
    std::function<void(const std::string& top, std::function<void()> judge)> each;
    // Told of each record as it is judged (what a Leftover says).
    std::function<void(const Leftover& found)> found;
};
std::vector<Leftover> settleLeftovers(const std::string& top, const Settling& how);

// The lines of leftovers for a reply: those that say something.
std::string leftoverNote(const std::vector<Leftover>& found);

}  // namespace kscheckout
