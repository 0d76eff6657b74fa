// A git run of the user's that writes the checkout (a checkout, a merge, a
// pull's steps, a discard): which paths it writes is worked out before it
// runs, the one door of the user's writes is closed on them until it has
// ended (a save to one of them waits and lands on git's result), and how
// they stood is read, so that a run that fails part-way (a full disk) is
// put back by its files.
#pragma once

#include "door.h"
#include "git.h"
#include "merge_writes.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ksgit {

class CheckoutWrite {
public:
    // root: the repository's top folder. settle: every run of git here goes
    // on while the program ends (a pull's working tree brought along after
    // its fetch moved the branch), and the door closes even then.
    explicit CheckoutWrite(const std::string& root, bool settle = false);
    ~CheckoutWrite();
    CheckoutWrite(const CheckoutWrite&) = delete;
    CheckoutWrite& operator=(const CheckoutWrite&) = delete;

    // Before a run that moves the files, standing at the commit `from`, to
    // the tree (or commit) `to`. withUserChanges: git may set the user's
    // other changes aside while it runs (an autostash), so they are read
    // too. False with error when that could not be told, or the door could
    // not be closed: nothing was written then.
    bool before(const std::string& from, const std::string& to, bool withUserChanges, std::string& error);
    // Before a merge of `branch` into HEAD (the commit `head`), as git's
    // own merge-tree works it out.
    bool beforeMerge(const std::string& head, const std::string& branch, std::string& error);
    // Before a run that writes these paths (from the top; a folder stands
    // for everything in it) and nothing of its own to put back.
    bool beforePaths(const std::vector<std::string>& paths, std::string& error);

    // After the run failed with HEAD where it was and no merge left in
    // progress: the index, when git wrote it, and every file the run wrote
    // are put back as they stood before it. "" when the checkout is as it
    // was; otherwise what was left and how to undo it, for a reply.
    std::string putBack();

    // The paths the run writes, from the top.
    const std::set<std::string>& writes() const { return writes_; }

private:
    ksproc::Options options(uint32_t timeoutMs) const;
    bool close(const std::vector<std::string>& paths, std::string& error);
    bool readFiles(const std::map<std::string, std::string>& head, bool withUserChanges, std::string& error);

    std::string root_;
    bool settle_;
    std::unique_ptr<ksws::DoorClosed> door_;
    std::set<std::string> writes_;
    std::string treeBefore_;  // the index as a tree before the run; "" when it could not be written
    std::unique_ptr<ksdispatch::MergeWrites> files_;  // null when they could not be read (at the program's end)
};

// Paths for a reply: the first few, and a count of the rest.
std::string someNames(const std::vector<std::string>& paths);

}  // namespace ksgit
