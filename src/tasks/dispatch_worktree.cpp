// Settling a task's work: the merge of its branch, the discard of its
// worktree and branch (its diff is in dispatch_diff.cpp). Every git command
// runs with the manager's lock released, on the thread that asked; what
// changes the main checkout (a merge, a worktree's removal, a branch's deletion) runs
// under that repository's write lock.
#include "dispatch.h"
#include "dispatch_git.h"
#include "merge_journal.h"
#include "merge_steps.h"
#include "merge_writes.h"
#include "own_repos.h"

#include "git.h"
#include "door.h"
#include "own_folder.h"
#include "repo_lock.h"
#include "stale_lock.h"
#include "util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace ksdispatch {

namespace {

// Why the main checkout cannot take a merge now ("" when it can). A merge
// commit made on a detached HEAD, or in the middle of a rebase, would be on
// no branch once the user goes back to one: the task's work would be lost
// along with its branch and worktree.
// Of a checkout that can, `ref` gets the branch HEAD is on and `lock` the
// path of git's index lock there.
std::string checkoutNotReady(const std::string& repoRoot, std::string* ref = nullptr, std::string* lock = nullptr) {
    static const struct {
        const char* entry;  // below the repository's git folder
        const char* what;
    } kSteps[] = {{"rebase-merge", "a rebase"},     {"rebase-apply", "a rebase"},
                  {"MERGE_HEAD", "a merge"},        {"CHERRY_PICK_HEAD", "a cherry-pick"},
                  {"REVERT_HEAD", "a revert"},      {"BISECT_LOG", "a bisect"}};
    constexpr size_t kCount = sizeof kSteps / sizeof kSteps[0];
    std::string args = "rev-parse";
    for (const auto& s : kSteps) args += std::string(" --git-path ") + s.entry;
    const ksproc::Result paths = ksgit::git(repoRoot, args + " --git-path index.lock", kGitMs);
    if (!succeeded(paths)) return "could not be read: " + unfinished(paths);
    const std::vector<std::string> found = ksutil::split(paths.out, '\n');
    if (lock && found.size() > kCount && !found[kCount].empty())
        *lock = found[kCount][0] == '/' ? found[kCount] : repoRoot + "/" + found[kCount];
    for (size_t i = 0; i < kCount && i < found.size(); ++i) {
        const std::string path = found[i].empty() || found[i][0] == '/' ? found[i] : repoRoot + "/" + found[i];
        struct stat st;
        if (!found[i].empty() && ::lstat(path.c_str(), &st) == 0)
            return std::string("is in the middle of ") + kSteps[i].what + ". Finish or abort it, then try again.";
    }
    const ksproc::Result symbolic = ksgit::git(repoRoot, "symbolic-ref -q HEAD", kGitMs);
    if (succeeded(symbolic)) {
        if (ref) *ref = firstLine(symbolic.out);
        return std::string();
    }
    if (symbolic.ok && !symbolic.timedOut && symbolic.exitCode == 1)
        return "is on a detached HEAD. Check out a branch, then try again.";
    return "could not be read: " + unfinished(symbolic);
}

// Why the task may not merge into repoRoot now ("" when it may): only onto
// the branch the main checkout was on when the task was made, since any
// other would also receive that branch's own commits. A task started on a
// detached HEAD has no such branch: it merges onto a branch that already
// holds its start commit, for the same reason.
std::string notOnStartBranch(const std::string& repoRoot, const std::string& baseRef, const std::string& base) {
    if (baseRef.empty()) {
        if (!safeRef(base)) return std::string();  // refused later: nothing to compare against
        const ksproc::Result has = ksgit::git(repoRoot, "merge-base --is-ancestor " + ksproc::quote(base) + " HEAD", kGitMs);
        if (succeeded(has)) return std::string();
        if (!has.ok || has.timedOut || has.exitCode != 1)
            return "nothing was merged: could not tell whether the current branch holds the task's start: " +
                   unfinished(has);
        const ksproc::Result ref = ksgit::git(repoRoot, "symbolic-ref -q --short HEAD", kGitMs);
        return "the task was started on a detached HEAD at " + base.substr(0, 12) + ", which " +
               ksutil::validUtf8(firstLine(ref.out)) + " does not contain; switch to a branch that does to merge it";
    }
    const ksproc::Result ref = ksgit::git(repoRoot, "symbolic-ref -q HEAD", kGitMs);
    if (succeeded(ref) && firstLine(ref.out) == baseRef) return std::string();
    const std::string name = ksutil::validUtf8(ksutil::startsWith(baseRef, "refs/heads/") ? baseRef.substr(11) : baseRef);
    return "the task was started from " + name + "; switch to " + name + " to merge it";
}


// What a merge into the checkout at top (the repository's top) would write
// over or remove that git does not track there (ignored included): for each
// path the merge's result adds or changes (`changed`), the path itself when
// it is an untracked file or link, a folder above
// it that is an untracked file or link, or, where the path becomes a file
// over a folder, the untracked entries inside that folder (git removes the
// folder with all it holds). A file added beside the user's own in a folder
// takes nothing from them. Git treats ignored files as its own to replace,
// and a merge that fails removes what it wrote; the user's .env or build
// settings are not expendable. Names come sorted, from the top, folders
// ending in "/". False with error when git could not answer.
bool untrackedInTheWay(const std::string& top, const std::set<std::string>& changed, std::vector<std::string>& names,
                       std::string& error) {
    std::map<std::string, int> kinds;  // path -> 0 missing, 1 folder, 2 anything else
    auto kindOf = [&](const std::string& path) {
        auto it = kinds.find(path);
        if (it != kinds.end()) return it->second;
        struct stat st;
        const int kind = ::lstat((top + "/" + path).c_str(), &st) != 0 ? 0 : S_ISDIR(st.st_mode) ? 1 : 2;
        kinds.emplace(path, kind);
        return kind;
    };
    std::set<std::string> files;    // files and links where the merge writes: lost unless git tracks them
    std::set<std::string> folders;  // folders where the merge puts a file: lost with what git does not track
    for (const std::string& path : changed) {
        for (size_t end = path.find('/');; end = path.find('/', end + 1)) {
            const std::string prefix = path.substr(0, end);
            const int kind = kindOf(prefix);
            if (kind == 0) break;  // nothing there, nor below
            if (kind == 2) {
                files.insert(prefix);
                break;
            }
            if (end == std::string::npos) {
                folders.insert(prefix);
                break;
            }
        }
    }
    std::set<std::string> found;
    std::set<std::string> tracked;
    if (!listInBatches(
            top, "ls-files -z", files, [&](const std::string& entry) { tracked.insert(entry); }, error,
            [](const std::string& entry) { return entry; }))
        return false;
    for (const std::string& f : files)
        if (!tracked.count(f)) found.insert(f);
    // Untracked entries in those folders, ignored ones included (no exclude
    // rules given); a folder holding nothing tracked comes as one name.
    if (!listInBatches(top, "ls-files -z --others --directory --no-empty-directory", folders,
                       [&](const std::string& entry) { found.insert(entry); }, error))
        return false;
    names.assign(found.begin(), found.end());
    return true;
}

// The top of the repository whose checkout holds folder, as git names it;
// "" with error when git could not tell. `shown` is how messages name it:
// folder itself when it is that top.
std::string checkoutTop(const std::string& folder, std::string& shown, std::string& error) {
    const ksproc::Result r = ksgit::git(folder, "rev-parse --show-toplevel", kGitMs);
    const std::string top = succeeded(r) ? firstLine(r.out) : std::string();
    if (top.empty()) {
        error = unfinished(r);
        return top;
    }
    shown = top;
    if (char* real = ::realpath(folder.c_str(), nullptr)) {
        if (top == real) shown = folder;
        std::free(real);
    }
    return top;
}

// The reply when the merge would write over the user's changes to files
// that git was told to overlook: git itself would, without a word.
std::string overlookedRefusal(const std::string& shown, const std::vector<std::string>& paths) {
    return "nothing was merged: the task would write over changes in " + ksutil::validUtf8(shown) +
           " that git was told to overlook (assume-unchanged or skip-worktree): " + someNames(paths) +
           ". Clear that mark and commit or stash your changes, then try again.";
}

constexpr const char* kCommitFailed = "could not commit the task's changes: ";

// The reply when the task's work could not be staged for its commit: all of
// it stays where it is, the worktree and the branch too, for the user to
// fix and try again.
std::string stagingRefusal(const std::string& directory, const std::string& why) {
    return "nothing was merged: the task's changes in " + ksutil::validUtf8(directory) +
           " could not be staged: " + why + ". Fix that there, then try again.";
}

// Whether the worktree in directory still has branch checked out. Merging
// the branch of a worktree that left it would merge none of the work there,
// and removing the worktree would lose it (a commit on a detached HEAD is on
// no branch at all), so otherwise error says where the worktree is.
bool onTaskBranch(const std::string& directory, const std::string& branch, std::string& error) {
    const ksproc::Result ref = ksgit::git(directory, "symbolic-ref -q HEAD", kGitMs);
    const std::string name = firstLine(ref.out);
    if (succeeded(ref) && name == "refs/heads/" + branch) return true;
    std::string where;
    if (succeeded(ref)) {
        const std::string shortName = name.compare(0, 11, "refs/heads/") == 0 ? name.substr(11) : name;
        where = "on the branch " + ksutil::validUtf8(shortName);
    } else if (ref.ok && !ref.timedOut && ref.exitCode == 1) {
        const ksproc::Result commit = ksgit::git(directory, "rev-parse --short HEAD", kGitMs);
        where = "on a detached HEAD (commit " + firstLine(commit.out) + ")";
    } else {
        error = "nothing was merged: could not tell which branch the task's worktree is on: " + unfinished(ref);
        return false;
    }
    error = "nothing was merged: the task's worktree is " + where + ", not on its branch " + branch +
            ". Put the work on that branch, then try again.";
    return false;
}

}  // namespace

bool Manager::merge(const std::string& id, std::string& error, std::string* note) {
    std::string title, repoRoot, directory, branch, base, baseRef;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Task* t = find(id);
        if (!t) {
            error = "no such task";
            return false;
        }
        title = t->title;
        repoRoot = t->repoRoot;
        directory = t->directory;
        branch = t->branch;
        base = t->baseCommit;
        baseRef = t->baseRef;
    }
    // The main checkout is changed by nothing else of ours from the checks
    // below to the removal of the task's branch.
    std::unique_ptr<ksgit::RepoWriteLock> writer;
    std::string top, shown, topError, onBranch, lock;
    if (!branch.empty()) {
        writer.reset(new ksgit::RepoWriteLock(repoRoot));
        if (!writer->locked()) {
            error = std::string("nothing was merged: ") + writer->refusal();
            return false;
        }
        // What a merge of a program that ended in the middle left there is
        // undone first.
        {
            top = checkoutTop(repoRoot, shown, topError);
            std::vector<std::string> left;
            if (!top.empty()) undoLeftoverMerges(top, nullptr, &left);
            if (!left.empty()) {
                error = "nothing was merged: an earlier merge that ended in the middle could not be undone yet (" +
                        left[0] + "). Try again once that is done.";
                return false;
            }
        }
        // Only onto a branch, the one the task started from, and never into
        // something the user has in progress.
        std::string notReady = checkoutNotReady(repoRoot, &onBranch, &lock);
        if (!notReady.empty()) {
            error = "nothing was merged: " + ksutil::validUtf8(repoRoot) + " " + notReady;
            return false;
        }
        notReady = notOnStartBranch(repoRoot, baseRef, base);
        if (!notReady.empty()) {
            error = notReady;
            return false;
        }
    }
    std::string ignored;
    stop(id, ignored);

    if (!branch.empty()) {
        if (!safeRef(branch) || !safeRef(base)) {
            error = kNothingToCompare;
            return false;
        }
        if (!onTaskBranch(directory, branch, error)) return false;
        error = ownRepositoryRefusal(directory, WorktreeUse::Merge);
        if (!error.empty()) return false;
        KeptStores kept;
        error = kept.refusal(directory, branch);
        if (!error.empty()) return false;
        std::string notStaged;
        if (!stageAll(directory, longStepOptions(plainOptions(kGitMs)), notStaged)) {
            error = stagingRefusal(directory, notStaged);
            return false;
        }
        const ksproc::Result differs =
            ksgit::git(directory, "diff --cached --quiet " + ksproc::quote(base), longStepOptions(plainOptions(kGitMs)));
        if (!differs.ok || differs.timedOut) {
            error = kCommitFailed + unfinished(differs);
            return false;
        }
        if (differs.exitCode == 0) {
            error = "this task changed nothing, so there is nothing to merge";
            return false;
        }
        const ksproc::Result staged = ksgit::git(directory, "diff --cached --quiet", longStepOptions(plainOptions(kGitMs)));
        if (!staged.ok || staged.timedOut) {
            error = kCommitFailed + unfinished(staged);
            return false;
        }
        if (staged.exitCode != 0) {
            const std::string message = "Dispatch: " + commitSubject(title);
            const ksproc::Result commit = ksgit::git(directory, "commit -m " + ksproc::quote(message),
                                                     longStepOptions(ksgit::messageOptions(kGitMs)));
            if (!succeeded(commit)) {
                error = kCommitFailed + longStepFailure(commit, "commit");
                return false;
            }
        }
        // What the main checkout is now, and what the merge will make of
        // it, worked out in git's object store before anything is written:
        // the paths git writes are those, renames and folder renames
        // included. Git names paths from the repository's top, which may lie
        // above the folder the task was made for.
        std::string why;
        if (top.empty()) top = checkoutTop(repoRoot, shown, topError);
        if (top.empty()) {
            error = "nothing was merged: could not tell which files the merge would write: " + topError;
            return false;
        }
        const ksproc::Result head = ksgit::git(repoRoot, "rev-parse HEAD HEAD^{tree}", kGitMs);
        const std::vector<std::string> heads = ksutil::split(head.out, '\n');
        if (!succeeded(head) || heads.size() < 2 || heads[0].empty()) {
            error = "nothing was merged: could not read the current commit: " + unfinished(head);
            return false;
        }
        const std::string headBefore = heads[0];
        MergeResult result;
        if (!workOutMerge(top, headBefore, branch, result, why)) {
            error = "nothing was merged: could not tell which files the merge would write: " + why;
            return false;
        }
        // From the check of the user's files until git has written them (or
        // put them back), no write of ours to those paths lands in between.
        std::unique_ptr<ksws::DoorClosed> closed(
            new ksws::DoorClosed(top, std::vector<std::string>(result.writes.begin(), result.writes.end())));
        if (!closed->closed()) {
            error = std::string("nothing was merged: ") + closed->refusal();
            return false;
        }
        // Nothing the user keeps outside git is written over or removed.
        std::vector<std::string> inTheWay;
        if (!untrackedInTheWay(top, result.keeps, inTheWay, why)) {
            error = "nothing was merged: could not tell which files the merge would write: " + why;
            return false;
        }
        if (!inTheWay.empty()) {
            error = "nothing was merged: the task would write over files in " + ksutil::validUtf8(shown) +
                    " that git does not track or ignores: " + someNames(inTheWay) + ". Move them aside, then try again.";
            return false;
        }
        // A conflict is refused before git writes a thing.
        if (!result.conflict.empty()) {
            error = "the merge did not go through, and nothing was changed: " + result.conflict +
                    (result.conflict.back() == '.' ? "" : ".");
            return false;
        }
        MergeWrites writes;
        if (!writes.read(top, result.writes, result.head, why)) {
            error = "nothing was merged: could not tell which files the merge would write: " + why;
            return false;
        }
        if (!writes.overlooked().empty()) {
            error = overlookedRefusal(shown, writes.overlooked());
            return false;
        }
        // What the main checkout was, so that a merge cut short can be undone.
        const ksproc::Result tree = ksgit::git(repoRoot, "write-tree", kGitMs);
        const std::string treeBefore = succeeded(tree) ? firstLine(tree.out) : std::string();
        // Git's merge would run, fail to write its index and leave a merge
        // in progress: a lock that stands (the user's git at work, or one a
        // killed git left) is a refusal before anything is written.
        if (entryExists(lock)) {
            error = lockRefusal(lock, repoRoot);
            return false;
        }
        // A merge that runs out of room halfway has its files put back,
        // which the full disk may not let finish: one that cannot fit is
        // refused before anything is written.
        if (!roomForMerge(top, result, lock.size() > 5 ? lock.substr(0, lock.size() - 5) : std::string(), why)) {
            error = "nothing was merged: " + why;
            return false;
        }
        // What only the task's repositories hold goes where the removal of
        // its worktree leaves it, before any link to it is merged.
        error = kept.keep();
        if (!error.empty()) return false;
        // Kept on disk until the checkout is whole again, for a program
        // that ends in the middle.
        MergeJournal journal;
        if (!journal.begin(top, headBefore, treeBefore, result.writes, why)) {
            error = "nothing was merged: could not keep a record of the merge: " + why;
            return false;
        }
        const ksproc::Result merged =
            mergeAsWorkedOut(repoRoot, onBranch, headBefore, treeBefore != heads[1], result.tree, branch);
        if (!succeeded(merged)) {
            // Git ended by a signal may leave its index lock behind; but git
            // lets go of it around a hook, and the user's git may hold it.
            ksgit::removeLockOurGitLeft(top, lock, merged);
            std::string reason;
            std::vector<std::string> left;
            const AfterMerge after =
                putBackAfterMerge(repoRoot, branch, headBefore, treeBefore, result.writes, writes, reason, left);
            // Git's merge that met a full disk may have left its merge state
            // with an empty MERGE_HEAD, which no later merge gets past.
            if (after == AfterMerge::Unchanged && !midMerge(repoRoot) && entryExists(gitPath(repoRoot, "MERGE_HEAD")))
                ksgit::git(repoRoot, "merge --quit", cleanupOptions());
            if (after == AfterMerge::Unchanged || after == AfterMerge::Landed) journal.end();
            std::string why = mergeFailure(merged, "merge");
            // Git's own words for a lock taken while it ran, not the step
            // that met it ("stash failed", a refusal for changes).
            if (after != AfterMerge::Landed && lockMet(merged))
                why = "another git took git's index lock " + ksutil::validUtf8(lock) + " while the merge ran";
            const std::string where = ksutil::validUtf8(repoRoot);
            switch (after) {
                case AfterMerge::Landed: break;
                case AfterMerge::Unchanged:
                    error = "the merge did not go through, and nothing was changed: " + sentence(why) +
                            (refusedForLocalChanges(merged) ? " Commit or stash your own changes, then try again."
                                                            : "");
                    break;
                case AfterMerge::Left:
                    error = "the merge did not go through (" + why + "), and " + where +
                            " was left as it is, since " + reason + ". Check git status there" +
                            (midMerge(repoRoot) ? "; the merge is still in progress there." : ".");
                    break;
                case AfterMerge::Partly:
                    error = "the merge did not go through (" + why + "), and these files in " + where +
                            " could not be put back as they were: " + reason + "." +
                            keptUntilPutBack(repoRoot, top, writes, left);
                    break;
                case AfterMerge::Failed:
                    error = "the merge did not go through (" + why + "), and " + where +
                            " could not be put back as it was: " + reason +
                            (midMerge(repoRoot) ? ". Run git merge --abort there." : ". Check git status there.");
                    break;
            }
            if (after != AfterMerge::Landed) {
                if (entryExists(lock))
                    error += " Git's index lock " + ksutil::validUtf8(lock) +
                             " is still there, so git cannot change that checkout: remove it once no git runs there.";
                return false;
            }
        }
        journal.end();
        // What git wrote is what was worked out before, or the reply says so.
        const ksproc::Result written = ksgit::git(repoRoot, "rev-parse -q --verify HEAD^{tree}", kGitMs);
        if (!succeeded(written) || firstLine(written.out) != result.tree) {
            std::vector<std::string> differ;
            std::string unread;
            if (!succeeded(written) || !treeDifference(top, result.tree, firstLine(written.out), differ, unread))
                differ = {"(could not be compared: " + (succeeded(written) ? unread : unfinished(written)) + ")"};
            error = "the merge was committed, but what git wrote in " + ksutil::validUtf8(repoRoot) +
                    " differs from the merge worked out before it: " + someNames(differ) +
                    ". The task's worktree and branch are kept; check the last commit there.";
            return false;
        }
        closed.reset();
        // The worktree was checked for repositories of the agent's before
        // the merge, and the stopped agent has made none since.
        removeWorktree(repoRoot, directory, branch, true, note);
        ksgit::git(repoRoot, "branch -d " + ksproc::quote(branch), kGitMs);
    }
    writer.reset();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (Task* t = find(id)) {
            t->status = Status::Merged;
            publish(*t);
        }
    }
    flush();
    return true;
}

bool Manager::discard(const std::string& id, std::string& error, std::string* note) {
    std::string ignored;
    stop(id, ignored);
    std::string repoRoot, directory, branch;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Task* t = find(id);
        if (!t) {
            error = "no such task";
            return false;
        }
        repoRoot = t->repoRoot;
        directory = t->directory;
        branch = t->branch;
    }
    if (!branch.empty()) {
        const ksgit::RepoWriteLock writer(repoRoot);
        if (!writer.locked()) {
            error = std::string("nothing was discarded: ") + writer.refusal();
            return false;
        }
        const std::string kept = removeWorktree(repoRoot, directory, branch, false, note);
        if (!kept.empty()) {
            error = "nothing was discarded: " + kept;
            return false;
        }
        if (safeRef(branch)) ksgit::git(repoRoot, "branch -D " + ksproc::quote(branch), kGitMs);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (Task* t = find(id)) {
            t->status = Status::Discarded;
            publish(*t);
        }
    }
    flush();
    return true;
}

}  // namespace ksdispatch
