// A record on disk of a task's merge while it changes the main checkout,
// so that what a program killed in the middle left (the task's files
// staged, a merge in progress) is found and undone: before the next merge
// into that checkout and at the next start.
//
// The records lie in the program's own data folder (checked, private, kept
// across restarts), one file per merge, held locked (flock) by the program
// that merges: a record nobody holds is one whose program ended. They are
// not kept in the repository's git folder: a restarted program knows no
// task, so it would not know where to look, and a record there could be
// written by anyone who can write the repository.
#pragma once

#include "proc.h"

#include <set>
#include <string>
#include <vector>

namespace ksdispatch {

class MergeJournal {
public:
    MergeJournal() = default;
    MergeJournal(const MergeJournal&) = delete;
    MergeJournal& operator=(const MergeJournal&) = delete;
    // Lets go of the record, leaving it on disk unless end() removed it.
    ~MergeJournal() = default;

    // Writes the record of a merge into the checkout at top: HEAD and the
    // index as a tree before it, and the paths it writes. False with error
    // when it cannot be kept (then the merge must not start).
    bool begin(const std::string& top, const std::string& head, const std::string& tree,
               const std::set<std::string>& writes, std::string& error);
    // The merge ended and the checkout is whole: the record goes.
    void end();

private:
    ksproc::UniqueFd folder_;
    ksproc::UniqueFd file_;
    std::string name_;
};

// Undoes what merges of programs that ended in the middle left, for the
// checkout at top ("" for every checkout). Records of running programs, and
// checkouts where a git still works, are left for later. Of each checkout
// put right, `done` gets its top; `failed` gets a line for each record
// that could not be, which stays.
void undoLeftoverMerges(const std::string& top, std::vector<std::string>* done = nullptr,
                        std::vector<std::string>* failed = nullptr);

}  // namespace ksdispatch
