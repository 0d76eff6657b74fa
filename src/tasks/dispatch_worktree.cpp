// Settling a task's work: the merge of its branch, the discard of its
// worktree and branch (its diff is in dispatch_diff.cpp). Every git command
// runs with the manager's lock released, on the thread that asked; what
// changes the main checkout (a merge, a worktree's removal, a branch's
// deletion) runs under that repository's write lock, and the merge's write
// there through the module for writes into a checkout (task_merge.h).
#include "dispatch.h"
#include "dispatch_git.h"
#include "kept_stores.h"
#include "own_repos.h"
#include "task_merge.h"

#include "git.h"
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
std::string checkoutNotReady(const std::string& repoRoot, std::string& ref, std::string& lock) {
    static const struct {
        const char* entry;  // below the repository's git folder
        const char* what;
    } kSteps[] = {{"rebase-merge", "a rebase"},     {"rebase-apply", "a rebase"},
                  {"MERGE_HEAD", "a merge"},        {"CHERRY_PICK_HEAD", "a cherry-pick"},
                  {"REVERT_HEAD", "a revert"},      {"BISECT_LOG", "a bisect"}};
    constexpr size_t kCount = sizeof kSteps / sizeof kSteps[0];
    std::string args = "rev-parse";
    for (const auto& s : kSteps) args += std::string(" --git-path ") + s.entry;
    args += " --git-path index.lock";
    // The branch HEAD is on comes with the paths, in the same run: "HEAD"
    // when it is detached. A HEAD that names no commit yet fails the run:
    // symbolic-ref alone tells it then, as for any failure.
    const ksproc::Result both = ksgit::git(repoRoot, args + " --symbolic-full-name HEAD", kGitMs);
    std::vector<std::string> found = ksutil::split(both.out, '\n');
    const bool together = succeeded(both) && found.size() > kCount + 1 && !found[kCount + 1].empty();
    if (!together) {
        const ksproc::Result paths = ksgit::git(repoRoot, args, kGitMs);
        if (!succeeded(paths)) return "could not be read: " + unfinished(paths);
        found = ksutil::split(paths.out, '\n');
    }
    const std::string name = together ? found[kCount + 1] : std::string();
    if (found.size() > kCount && !found[kCount].empty())
        lock = found[kCount][0] == '/' ? found[kCount] : repoRoot + "/" + found[kCount];
    for (size_t i = 0; i < kCount && i < found.size(); ++i) {
        const std::string path = found[i].empty() || found[i][0] == '/' ? found[i] : repoRoot + "/" + found[i];
        struct stat st;
        if (!found[i].empty() && ::lstat(path.c_str(), &st) == 0)
            return std::string("is in the middle of ") + kSteps[i].what + ". Finish or abort it, then try again.";
    }
    if (together) {
        if (name == "HEAD") return "is on a detached HEAD. Check out a branch, then try again.";
        ref = name;
        return std::string();
    }
    const ksproc::Result symbolic = ksgit::git(repoRoot, "symbolic-ref -q HEAD", kGitMs);
    if (succeeded(symbolic)) {
        ref = firstLine(symbolic.out);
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
// holds its start commit, for the same reason. `headRef` is the branch HEAD
// is on, as checkoutNotReady read it.
std::string notOnStartBranch(const std::string& repoRoot, const std::string& baseRef, const std::string& base,
                             const std::string& headRef) {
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
    if (headRef == baseRef) return std::string();
    const std::string name = ksutil::validUtf8(ksutil::startsWith(baseRef, "refs/heads/") ? baseRef.substr(11) : baseRef);
    return "the task was started from " + name + "; switch to " + name + " to merge it";
}


constexpr const char* kCommitFailed = "could not commit the task's changes: ";

// What a merge that a stop or a discard ended answers, and a discard of a
// task merged.
constexpr const char* kStoppedInSteps = "nothing was merged: the task was stopped while git worked in its checkout";
constexpr const char* kStoppedBeforeWrite = "nothing was merged: the task was stopped before its merge wrote anything";
constexpr const char* kDiscardedNotMerged = "nothing was merged: the task was discarded";
constexpr const char* kMergedNotDiscarded = "nothing was discarded: the task was already merged";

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
// `head` gets the commit the branch is at, when git named it with the
// branch.
bool onTaskBranch(const std::string& directory, const std::string& branch, std::string& head, std::string& error) {
    // Its commit and the branch HEAD is on in one run; a HEAD that names no
    // commit fails it, and symbolic-ref alone tells where HEAD is then.
    const ksproc::Result both = ksgit::git(directory, "rev-parse HEAD --symbolic-full-name HEAD", kGitMs);
    const std::vector<std::string> lines = ksutil::split(both.out, '\n');
    if (succeeded(both) && lines.size() > 1 && ksgit::isHash(lines[0]) && lines[1] == "refs/heads/" + branch) {
        head = lines[0];
        return true;
    }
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
    // Registered before anything else, so that a stop or a discard from
    // now on reaches this merge, wherever it is.
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    MergeOf task;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Task* t = find(id);
        if (!t) {
            error = "no such task";
            return false;
        }
        if (t->status == Status::Discarded || t->discarding > 0) {
            error = kDiscardedNotMerged;
            return false;
        }
        if (t->status == Status::Merged) {
            error = "nothing was merged: the task was already merged";
            return false;
        }
        if (t->mergeCancel) {
            error = "this task is already being merged";
            return false;
        }
        t->mergeCancel = cancel;
        t->mergeWriting = false;
        task = MergeOf{id, t->title, t->repoRoot, t->directory, t->branch, t->baseCommit, t->baseRef};
    }
    const bool merged = mergeSteps(task, cancel, error, note);
    flush();
    std::unique_lock<std::mutex> lock(mutex);
    Task* t = find(id);
    if (t && t->mergeCancel == cancel) {
        t->mergeCancel.reset();
        t->mergeWriting = false;
    }
    wake.notify_all();
    if (merged || !cancel->load()) return merged;
    // Ended by a stop or a discard: which one is told once the discards
    // that came have ended (they wait for this merge to let go first).
    wake.wait(lock, [&] {
        t = find(id);
        return !t || t->discarding == 0;
    });
    if (t && t->status == Status::Discarded)
        error = kDiscardedNotMerged;
    else if (error != kStoppedInSteps)
        error = kStoppedBeforeWrite;
    return false;
}

bool Manager::mergeSteps(const MergeOf& task, const std::shared_ptr<std::atomic<bool>>& cancel, std::string& error,
                         std::string* note) {
    const std::string &id = task.id, &repoRoot = task.repoRoot, &directory = task.directory, &branch = task.branch,
                      &base = task.base, &baseRef = task.baseRef;
    auto stopped = [&](const char* text) {
        error = text;
        return false;
    };
    kscheckout::TaskMerge m;
    m.repoRoot = repoRoot;
    m.branch = branch;
    m.worktree = directory;
    // Only onto a branch, the one the task started from, and never into
    // something the user has in progress.
    m.ready = [&](std::string& ref, std::string& lock) {
        const std::string notReady = checkoutNotReady(repoRoot, ref, lock);
        if (!notReady.empty()) return "nothing was merged: " + ksutil::validUtf8(repoRoot) + " " + notReady;
        return notOnStartBranch(repoRoot, baseRef, base, ref);
    };
    std::string said;
    if (!branch.empty()) {
        // Refused before the task is stopped when the main checkout cannot
        // take it now (what an earlier merge cut short left there settled
        // first, under the repository's write lock).
        const ksgit::RepoWriteLock writer(repoRoot, ksgit::kRepoLockWaitMs, cancel);
        if (cancel->load()) return stopped(kStoppedBeforeWrite);
        if (!writer.locked()) {
            error = std::string("nothing was merged: ") + writer.refusal();
            return false;
        }
        error = kscheckout::checkTaskMerge(m, said);
        if (!error.empty()) return false;
    }
    if (cancel->load()) return stopped(kStoppedBeforeWrite);
    std::string ignored;
    stopTask(id, false, ignored);

    if (!branch.empty()) {
        if (!safeRef(branch) || !safeRef(base)) {
            error = kNothingToCompare;
            return false;
        }
        // The task's own steps in its own checkout hold nothing of the
        // user's: the main repository's write lock is taken only for the
        // steps that write there. Stopping the task ends them.
        auto steps = [&](ksproc::Options o) {
            o = longStepOptions(std::move(o));
            o.cancel = cancel;
            return o;
        };
        // The checks of the task's checkout read it side by side (none
        // writes anything), and answer in this order.
        std::string head, ownRefusal, keptRefusal;
        KeptStores kept;
        ksproc::Beside own([&] { ownRefusal = ownRepositoryRefusal(directory, WorktreeUse::Merge, cancel); });
        ksproc::Beside stores([&] { keptRefusal = kept.refusal(directory, branch); });
        const bool onBranch = onTaskBranch(directory, branch, head, error);
        own.join();
        stores.join();
        if (!onBranch) return false;
        error = !ownRefusal.empty() ? ownRefusal : keptRefusal;
        if (!error.empty()) return false;
        std::string notStaged;
        if (!stageAll(directory, steps(plainOptions(kGitMs)), notStaged)) {
            if (cancel->load()) return stopped(kStoppedInSteps);
            error = stagingRefusal(directory, notStaged);
            return false;
        }
        const ksproc::Result differs =
            ksgit::git(directory, "diff --cached --quiet " + ksproc::quote(base), steps(plainOptions(kGitMs)));
        if (differs.cancelled) return stopped(kStoppedInSteps);
        if (!differs.ok || differs.timedOut) {
            error = kCommitFailed + unfinished(differs);
            return false;
        }
        if (differs.exitCode == 0) {
            error = "this task changed nothing, so there is nothing to merge";
            return false;
        }
        // Whether there is anything to commit: the same question when the
        // branch is still at the task's start.
        const ksproc::Result staged =
            head == base ? differs : ksgit::git(directory, "diff --cached --quiet", steps(plainOptions(kGitMs)));
        if (staged.cancelled) return stopped(kStoppedInSteps);
        if (!staged.ok || staged.timedOut) {
            error = kCommitFailed + unfinished(staged);
            return false;
        }
        if (staged.exitCode != 0) {
            const std::string message = "Dispatch: " + commitSubject(task.title);
            // Quiet: the summary it would print after the commit (a diff of
            // all the task changed) is read by no one.
            const ksproc::Result commit =
                ksgit::git(directory, "commit -q -m " + ksproc::quote(message), steps(ksgit::messageOptions(kGitMs)));
            if (commit.cancelled) return stopped(kStoppedInSteps);
            if (!succeeded(commit)) {
                error = kCommitFailed + longStepFailure(commit, "commit");
                return false;
            }
        }
        // The main checkout is changed by nothing else of ours from here to
        // the removal of the task's branch.
        const ksgit::RepoWriteLock writer(repoRoot, ksgit::kRepoLockWaitMs, cancel);
        if (cancel->load()) return stopped(kStoppedBeforeWrite);
        if (!writer.locked()) {
            error = std::string("nothing was merged: ") + writer.refusal();
            return false;
        }
        // Right before git writes, every check that writes nothing passed:
        // a stop until here ends the merge, one from here on does not. What
        // only the task's repositories hold then goes where the removal of
        // its worktree leaves it.
        m.beforeWrite = [&]() -> std::string {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (cancel->load()) return kStoppedBeforeWrite;
                if (Task* t = find(id)) t->mergeWriting = true;
            }
            return kept.keep();
        };
        if (!kscheckout::mergeTask(m, said, error)) {
            if (!said.empty()) error = said + "\n" + error;
            return false;
        }
        // The worktree was checked for repositories of the agent's before
        // the merge, and the stopped agent has made none since.
        removeWorktree(repoRoot, directory, branch, true, note);
        ksgit::git(repoRoot, "branch -d " + ksproc::quote(branch), kGitMs);
        // Merged before the repository is let go: a discard waiting for it
        // finds the task merged.
        std::lock_guard<std::mutex> lock(mutex);
        if (Task* t = find(id)) {
            t->status = Status::Merged;
            publish(*t);
        }
    } else {
        std::lock_guard<std::mutex> lock(mutex);
        if (Task* t = find(id)) {
            t->status = Status::Merged;
            publish(*t);
        }
    }
    if (note && !said.empty()) *note = said + (note->empty() ? "" : "\n" + *note);
    return true;
}

bool Manager::discard(const std::string& id, std::string& error, std::string* note) {
    std::string repoRoot, directory, branch;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Task* t = find(id);
        if (!t) {
            error = "no such task";
            return false;
        }
        if (t->status == Status::Merged) {
            error = kMergedNotDiscarded;
            return false;
        }
        // A merge that has not begun to write the main checkout ends; one
        // that has is waited for below.
        if (t->mergeCancel && !t->mergeWriting) t->mergeCancel->store(true);
        ++t->discarding;
        repoRoot = t->repoRoot;
        directory = t->directory;
        branch = t->branch;
    }
    struct Done {
        Manager& m;
        const std::string& id;
        ~Done() {
            std::lock_guard<std::mutex> lock(m.mutex);
            if (Task* t = m.find(id)) --t->discarding;
            m.wake.notify_all();
        }
    } done{*this, id};
    std::string ignored;
    stopTask(id, false, ignored);
    std::unique_ptr<ksgit::RepoWriteLock> writer;
    if (!branch.empty()) {
        writer.reset(new ksgit::RepoWriteLock(repoRoot));
        if (!writer->locked()) {
            error = std::string("nothing was discarded: ") + writer->refusal();
            return false;
        }
    }
    {
        // Until the merge has let go of the task's checkout and branch: it
        // answers once this discard has.
        std::unique_lock<std::mutex> lock(mutex);
        Task* t = nullptr;
        wake.wait(lock, [&] {
            t = find(id);
            return !t || !t->mergeCancel;
        });
        if (t && t->status == Status::Merged) {
            error = kMergedNotDiscarded;
            return false;
        }
    }
    if (!branch.empty()) {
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
