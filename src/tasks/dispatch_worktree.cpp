// Settling a task's work: its diff against the base commit, the merge of its
// branch, the discard of its worktree and branch. Every git command runs with
// the manager's lock released, on the thread that asked.
#include "dispatch.h"

#include "git.h"
#include "util.h"

#include <cstdlib>

#include <sys/stat.h>

namespace ksdispatch {

namespace {

bool succeeded(const ksproc::Result& r) { return r.ok && r.exitCode == 0; }

bool safeRef(const std::string& ref) { return !ref.empty() && ref[0] != '-'; }

// The first line of one of git's outputs, preferring `first` when it has text.
std::string gitLine(const std::string& first, const std::string& second) {
    return ksutil::validUtf8(firstLine(first.empty() ? second : first));
}

// Why a check could not tell its answer: it did not start, or ran out of time.
std::string unfinished(const ksproc::Result& r) {
    if (r.timedOut) return "git did not answer in time";
    return gitLine(r.err, r.out);
}

// Options of a run that puts the main checkout back after a merge that did
// not go through: it must finish even while the program shuts down (the
// merge may have been ended by that), and is short.
ksproc::Options cleanupOptions() {
    ksproc::Options o = ksgit::messageOptions(kGitCleanupMs);
    o.cleanup = true;
    return o;
}

// True when the repository has a merge in progress (MERGE_HEAD exists).
bool midMerge(const std::string& repoRoot) {
    return succeeded(ksgit::git(repoRoot, "rev-parse -q --verify MERGE_HEAD", cleanupOptions()));
}

// Why the main checkout cannot take a merge now ("" when it can). A merge
// commit made on a detached HEAD, or in the middle of a rebase, would be on
// no branch once the user goes back to one: the task's work would be lost
// along with its branch and worktree.
std::string checkoutNotReady(const std::string& repoRoot) {
    static const struct {
        const char* entry;  // below the repository's git folder
        const char* what;
    } kSteps[] = {{"rebase-merge", "a rebase"},     {"rebase-apply", "a rebase"},
                  {"MERGE_HEAD", "a merge"},        {"CHERRY_PICK_HEAD", "a cherry-pick"},
                  {"REVERT_HEAD", "a revert"},      {"BISECT_LOG", "a bisect"}};
    std::string args = "rev-parse";
    for (const auto& s : kSteps) args += std::string(" --git-path ") + s.entry;
    const ksproc::Result paths = ksgit::git(repoRoot, args, kGitMs);
    if (!succeeded(paths)) return "could not be read: " + unfinished(paths);
    const std::vector<std::string> found = ksutil::split(paths.out, '\n');
    for (size_t i = 0; i < sizeof kSteps / sizeof kSteps[0] && i < found.size(); ++i) {
        const std::string path = found[i].empty() || found[i][0] == '/' ? found[i] : repoRoot + "/" + found[i];
        struct stat st;
        if (!found[i].empty() && ::lstat(path.c_str(), &st) == 0)
            return std::string("is in the middle of ") + kSteps[i].what + ". Finish or abort it, then try again.";
    }
    const ksproc::Result ref = ksgit::git(repoRoot, "symbolic-ref -q HEAD", kGitMs);
    if (succeeded(ref)) return std::string();
    if (ref.ok && !ref.timedOut && ref.exitCode == 1)
        return "is on a detached HEAD. Check out a branch, then try again.";
    return "could not be read: " + unfinished(ref);
}

// Why a git run of `args` failed, for a message: the reason our runner
// stopped it, else its first line of output, else how it ended.
std::string failureLine(const ksproc::Result& r, const std::string& first, const std::string& second,
                        const std::string& args, uint32_t timeoutMs) {
    const std::string stopped = ksgit::stopReason(r, args, timeoutMs);
    if (!stopped.empty()) return stopped;
    const std::string line = gitLine(first, second);
    if (!line.empty()) return line;
    const std::string command = "git " + args.substr(0, args.find(' '));
    if (!r.ok) return command + " could not start";
    return command + " exited with code " + std::to_string(r.exitCode);
}

// After a merge into repoRoot that did not go through (a conflict, a hook
// that refused, a time-out, a stop at shutdown): the checkout is put back as
// it was. True when it is (or the merge commit was made after all: `landed`).
// headBefore is HEAD before the merge; indexWasClean whether the index
// matched it (otherwise git refuses to start a merge, and touches nothing).
bool putBackAfterMerge(const std::string& repoRoot, const std::string& branch, const std::string& headBefore,
                       bool indexWasClean, bool& landed, std::string& reason) {
    const ksproc::Options o = cleanupOptions();
    landed = false;
    const ksproc::Result head = ksgit::git(repoRoot, "rev-parse -q --verify HEAD", o);
    if (!succeeded(head)) {
        reason = failureLine(head, head.err, head.out, "rev-parse", kGitCleanupMs);
        return false;
    }
    if (firstLine(head.out) != headBefore) {
        // Ended after its commit (in a post-merge hook, say): the merge is done.
        landed = succeeded(ksgit::git(repoRoot, "merge-base --is-ancestor " + ksproc::quote(branch) + " HEAD", o));
        if (!landed) reason = "HEAD moved while the merge ran";
        return landed;
    }
    if (midMerge(repoRoot)) {
        const ksproc::Result abort = ksgit::git(repoRoot, "merge --abort", o);
        if (!succeeded(abort)) {
            reason = failureLine(abort, abort.err, abort.out, "merge --abort", kGitCleanupMs);
            return false;
        }
        return true;
    }
    // Stopped before git wrote MERGE_HEAD (in a pre-merge-commit hook):
    // the merged files are staged and merge --abort knows nothing of them.
    if (!indexWasClean) return true;
    const ksproc::Result staged = ksgit::git(repoRoot, "diff --cached --quiet HEAD --", o);
    if (succeeded(staged)) return true;
    const ksproc::Result reset = ksgit::git(repoRoot, "reset -q --merge", o);
    if (!succeeded(reset)) {
        reason = failureLine(reset, reset.err, reset.out, "reset --merge", kGitCleanupMs);
        return false;
    }
    return true;
}

constexpr const char* kNothingToCompare = "there is nothing to compare against";
constexpr const char* kCommitFailed = "could not commit the task's changes: ";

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

void Manager::removeWorktree(const std::string& repoRoot, const std::string& directory, const std::string& branch) {
    if (branch.empty()) return;
    ksgit::git(repoRoot, "worktree remove --force " + ksproc::quote(directory), kGitLongMs);
    ksgit::git(repoRoot, "worktree prune", kGitMs);
}

ksjson::Json Manager::diff(const std::string& id, std::string& error) {
    std::string directory, base;
    bool worktree = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Task* t = find(id);
        if (!t) {
            error = "no such task";
            return ksjson::Json();
        }
        directory = t->directory;
        base = t->baseCommit;
        worktree = !t->branch.empty();
    }
    if (!safeRef(base) || !ksutil::dirExists(directory)) {
        error = kNothingToCompare;
        return ksjson::Json();
    }
    std::string spec = ksproc::quote(base);
    if (worktree) {
        // Staged, so that files the agent made show too.
        ksgit::git(directory, "add -A", kGitMs);
        spec = "--cached " + spec;
    }
    const ksproc::Result numstat = ksgit::git(directory, "diff --numstat " + spec, kGitMs);
    // Read no further than what is shown: a huge diff is never held whole.
    ksproc::Options capped;
    capped.timeoutMs = kGitMs;
    capped.out = {kPatchLimit + 1, ksproc::OverCap::Stop};
    const ksproc::Result patch = ksgit::git(directory, "diff " + spec, capped);

    ksjson::Json files = ksjson::Json::array();
    int64_t added = 0, removed = 0;
    for (const std::string& line : ksutil::split(numstat.out, '\n')) {
        const size_t tab1 = line.find('\t');
        if (tab1 == std::string::npos || tab1 + 1 >= line.size()) continue;
        const size_t tab2 = line.find('\t', tab1 + 1);
        if (tab2 == std::string::npos) continue;
        const long a = std::strtol(line.substr(0, tab1).c_str(), nullptr, 10);
        const long r = std::strtol(line.substr(tab1 + 1, tab2 - tab1 - 1).c_str(), nullptr, 10);
        ksjson::Json entry = ksjson::Json::object();
        entry.set("path", ksutil::validUtf8(ksutil::trim(line.substr(tab2 + 1))));
        entry.set("added", static_cast<double>(a));
        entry.set("removed", static_cast<double>(r));
        files.push(std::move(entry));
        added += a;
        removed += r;
    }
    std::string text = patch.out;
    if (text.size() > kPatchLimit) {
        text.resize(kPatchLimit);
        text += "\n\xE2\x80\xA6 (diff truncated)\n";
    }
    ksjson::Json out = ksjson::Json::object();
    out.set("fileCount", static_cast<double>(files.size()));
    out.set("files", std::move(files));
    out.set("added", static_cast<double>(added));
    out.set("removed", static_cast<double>(removed));
    out.set("patch", ksutil::validUtf8(text));
    return out;
}

bool Manager::merge(const std::string& id, std::string& error) {
    std::string title, repoRoot, directory, branch, base;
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
    }
    // Only onto a branch, and never into something the user has in progress.
    if (!branch.empty()) {
        const std::string notReady = checkoutNotReady(repoRoot);
        if (!notReady.empty()) {
            error = "nothing was merged: " + ksutil::validUtf8(repoRoot) + " " + notReady;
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
        ksgit::git(directory, "add -A", kGitMs);
        const ksproc::Result differs = ksgit::git(directory, "diff --cached --quiet " + ksproc::quote(base), kGitMs);
        if (!differs.ok || differs.timedOut) {
            error = kCommitFailed + unfinished(differs);
            return false;
        }
        if (differs.exitCode == 0) {
            error = "this task changed nothing, so there is nothing to merge";
            return false;
        }
        const ksproc::Result staged = ksgit::git(directory, "diff --cached --quiet", kGitMs);
        if (!staged.ok || staged.timedOut) {
            error = kCommitFailed + unfinished(staged);
            return false;
        }
        if (staged.exitCode != 0) {
            const std::string message = "Dispatch: " + commitSubject(title);
            const ksproc::Result commit =
                ksgit::git(directory, "commit -m " + ksproc::quote(message), ksgit::messageOptions(kGitMs));
            if (!succeeded(commit)) {
                error = kCommitFailed + failureLine(commit, commit.err, commit.out, "commit", kGitMs);
                return false;
            }
        }
        // What the main checkout was, so that a merge cut short can be undone.
        const ksproc::Result head = ksgit::git(repoRoot, "rev-parse -q --verify HEAD", kGitMs);
        if (!succeeded(head)) {
            error = "nothing was merged: could not read the current commit: " + unfinished(head);
            return false;
        }
        const std::string headBefore = firstLine(head.out);
        const bool indexWasClean = succeeded(ksgit::git(repoRoot, "diff --cached --quiet HEAD --", kGitMs));
        const ksproc::Result merged = ksgit::git(repoRoot, "merge --no-ff --no-edit " + ksproc::quote(branch),
                                                 ksgit::messageOptions(kGitLongMs));
        if (!succeeded(merged)) {
            bool landed = false;
            std::string reason;
            const bool putBack = putBackAfterMerge(repoRoot, branch, headBefore, indexWasClean, landed, reason);
            const std::string why = failureLine(merged, merged.out, merged.err, "merge", kGitLongMs);
            if (!putBack) {
                error = "the merge did not go through (" + why + "), and " + ksutil::validUtf8(repoRoot) +
                        " could not be put back as it was: " + reason + ". Run git merge --abort there.";
                return false;
            }
            if (!landed) {
                error = "the merge did not go through, and nothing was changed: " + why +
                        ". Commit or stash your own changes, then try again.";
                return false;
            }
        }
        removeWorktree(repoRoot, directory, branch);
        ksgit::git(repoRoot, "branch -d " + ksproc::quote(branch), kGitMs);
    }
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

bool Manager::discard(const std::string& id, std::string& error) {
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
        removeWorktree(repoRoot, directory, branch);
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
