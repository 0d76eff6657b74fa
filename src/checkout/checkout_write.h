// Every git run that may write a checkout or run the user's code there goes
// through this module: the user's checkout, merge, a pull's steps, discard,
// stage, unstage and commit, and a task's merge (task_merge.h). For each it
// closes the one door of the user's writes (door.h) on the whole checkout
// with its submodules before the first git run, since git may run the
// user's code (a hook of any name, a filter, a merge driver, an fsmonitor
// program) that writes anywhere; works out what git is asked to write
// (scope.h), reads how those paths stand (files_before.h), runs git, checks
// the result against
// what was asked (git's exit code is not enough: a checkout that could not
// write a file exits 0), puts back only what a failed write changed (never
// entering a submodule), and settles what an earlier write of a program
// that ended in the middle left (record.h). The git layer and the task
// manager call it and hold none of these steps. Nothing answered as done is
// written over afterwards: a save into the checkout waits at the door
// until git and its hooks have ended, then lands on git's result.
//
// The caller holds the repository's write lock (repo_lock.h) throughout.
#pragma once

#include "door.h"
#include "files_before.h"
#include "git.h"
#include "scope.h"
#include "write_record.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kscheckout {

// One git write into the checkout at top, from the door's closing to the
// put-back of a write that did not go through.
class Write {
public:
    // settle: every run of git here goes on while the program ends (a
    // pull's working tree brought along after its fetch moved the branch),
    // and the door closes even then. What an earlier write of a program
    // that ended in the middle left there is settled first (leftovers()).
    // The door is closed on the whole checkout before that, and stays
    // closed as long as this lives. `indexLock`: git's index lock there,
    // when the caller had git name it ("": asked here).
    explicit Write(const std::string& top, bool settle = false, const std::string& indexLock = std::string());
    ~Write();
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;

    // What was found of earlier writes cut short, for the reply ("" when
    // nothing was), and whether one could not be told yet.
    const std::string& leftovers() const { return leftovers_; }
    const std::string& leftoverNotNow() const { return notNow_; }

    // Before the first commit: what git writes going from the index as it
    // is to `to` (a commit; "" when it names none), into scope, which is
    // never exact (git may write over what the index alone holds).
    void fromIndex(const std::string& to, Scope& scope) const;

    // False with the reason when the door could not be closed (writes
    // inside that did not end in time, the program's end): git must not
    // run then.
    bool held(std::string& error) const;
    // Notes what git is asked to write (put back when the write fails, or
    // named when it cannot be); false as held() is.
    bool open(const Scope& scope, std::string& error);
    // Then reads how the scope's paths stand, and the index, so that a
    // failed write is put back by them. withUserChanges: git may set the
    // user's other changes aside (an autostash), so they are read too.
    // False with error when they could not be read: nothing was written
    // then.
    // `gitChecks`: git itself writes over no file that differs from its
    // index and HEAD but one it set aside first (the user's checkout, merge
    // and fast-forward), so where no filter is set up a file of HEAD's of
    // the size of HEAD's blob that the user did not change is taken for it
    // unread. Without it (a task's merge) every file is read, and the marks
    // that tell git to overlook a file.
    bool read(const Scope& scope, bool withUserChanges, std::string& error, bool gitChecks = true);

    // Keeps a record of the write until this ends, so that a program
    // killed while git writes has it judged at its next start: what it
    // does (for a message), HEAD as it stands before git runs, and the
    // commit git goes to ("" when not known). False with error when it
    // cannot be kept: git must not run then.
    bool record(const std::string& what, const ksgit::HeadState& head, const std::string& to, std::string& error);

    // Runs git with the door closed.
    ksproc::Result run(const std::string& args, ksproc::Options options) const;
    ksproc::Options options(uint32_t timeoutMs) const;

    // After git said it was done, moving HEAD from `from` (a commit or tree;
    // "" for an unborn HEAD: the index as it was) to `to`: the paths whose
    // entries differ between the two whose files, or index entries, are not
    // what `to` has for them, less `leave` (the user's own changes git put
    // back onto them). False with error when git could not tell.
    // `asked`: the scope read was of that very change (from `from` to `to`),
    // so each file is first told by its size against the blob's, and only
    // those that differ are compared by their text.
    bool writtenShort(const std::string& from, const std::string& to, const std::set<std::string>& leave,
                      std::vector<std::string>& paths, std::string& error, bool asked = false) const;

    // After the run failed, or wrote short: the index, when git wrote it,
    // and every file the run wrote are put back as they stood before it.
    // "" when the checkout is as it was; otherwise what was left and how to
    // undo it, for a reply.
    std::string putBack();

    // The index as a tree before the run ("" when it could not be written).
    const std::string& treeBefore() const { return treeBefore_; }
    // The user's changes elsewhere read before the run (withUserChanges).
    const std::set<std::string>& userChanges() const { return userChanges_; }
    const FilesBefore* files() const { return files_.get(); }
    const std::string& top() const { return top_; }
    bool settling() const { return settle_; }

private:
    std::string top_;
    bool settle_;
    const char* refusal_ = "";
    std::string lock_;  // git's index lock there
    WriteRecord record_;
    std::string leftovers_;
    std::string notNow_;
    std::unique_ptr<DoorClosed> door_;
    std::set<std::string> writes_;
    std::string treeBefore_;
    std::set<std::string> userChanges_;
    std::unique_ptr<FilesBefore> files_;  // null when they could not be read (at the program's end)
    Scope scope_;                          // what read was given
    std::map<std::string, uint64_t> sizes_;  // sizes of its blobs, by id, when they were read
    // What git is to leave at each of scope_'s paths, by kind ("-" nothing,
    // "f" a file, "l" a link, "c" a submodule), size and executable bit,
    // when the sizes were read.
    struct Expected {
        const std::string* path;
        char kind;
        uint64_t size;
        bool executable;
    };
    std::vector<Expected> expected_;
};

// The user's own writes, as the git routes run them. Each returns true on
// success; output is what git printed, note what the reply adds (a hook
// stopped after the change was made, what an earlier write left), error
// the reason of a failure. The branch or paths are checked by the caller.
bool switchBranch(const std::string& top, const std::string& name, bool create, std::string& output,
                  std::string& note, std::string& error);
bool mergeBranch(const std::string& top, const std::string& branch, std::string& output, std::string& note,
                 std::string& error);
// git checkout -- paths (from the top).
bool discardPaths(const std::string& top, const std::vector<std::string>& paths,
                  const std::function<bool(std::string& error)>& runGit, std::string& note, std::string& error);
// A git run with nothing of git's own to put back (stage, unstage, commit)
// that still runs the user's code (filters, hooks, an fsmonitor program),
// which may write anywhere in the checkout: held as every write is.
bool runHeld(const std::string& top, const std::function<bool(std::string& error)>& runGit, std::string& note,
             std::string& error);

// git's own pull where it is expected to refuse (in its own words, writing
// nothing). It fetches again and may find what to merge after all, so it
// runs with the door closed on the whole checkout. False with error when
// the door could not be closed: git did not run then.
bool gitsOwnPull(const std::string& top, const std::function<ksproc::Result()>& runGit,
                 ksproc::Result& result, std::string& error);

// A pull's steps that write the checkout.
//
// The fetch moved the checkout's branch `ref` from orig to curr, leaving the
// working tree and the index at orig: they are brought along as git's pull
// does, by git's own fast-forward from orig to curr (the branch put back to
// orig for it) with none of the settings that would make it more than that.
// Where that cannot be done (the user's changes in the way, a full disk) the
// branch stays at orig with the files as they were, and error says so.
bool bringAlong(const std::string& top, const std::string& ref, const std::string& orig, const std::string& curr,
                bool settle, std::string& output, std::string& error);
// What git's pull does with what it fetched: a fast-forward of HEAD's branch
// (its commit `from`, "" before the first) to `merged`, with what the pull
// adds to its merge (`mergeOptions`), then the submodules updated when
// `submodules`.
bool forward(const std::string& top, const std::string& from, const std::string& merged,
             const std::string& mergeOptions, bool submodules, std::string& output, std::string& note,
             std::string& error);

}  // namespace kscheckout
