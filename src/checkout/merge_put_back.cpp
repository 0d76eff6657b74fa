#include "merge_put_back.h"

#include "door.h"
#include "git.h"
#include "repo_lock.h"
#include "steps.h"
#include "util.h"

#include <map>
#include <memory>

namespace kscheckout {

bool midMerge(const std::string& repoRoot) {
    return succeeded(ksgit::git(repoRoot, "rev-parse -q --verify MERGE_HEAD", cleanupOptions()));
}

namespace {

// Git's index lock of the checkout at repoRoot; "" when git cannot tell.
std::string indexLock(const std::string& repoRoot) { return gitPath(repoRoot, "index.lock"); }

// Once the index is as it was, the files the merge writes are put back too.
// Those still not as they were go to `left`.
AfterMerge filesPutBack(const FilesBefore& writes, std::string& reason, std::vector<std::string>& left) {
    if (!writes.putBack(left, reason)) return AfterMerge::Failed;
    if (left.empty()) return AfterMerge::Unchanged;
    reason = someNames(left);
    return AfterMerge::Partly;
}

}  // namespace

AfterMerge putBackAfterMerge(const std::string& repoRoot, const std::string& branch, const std::string& headBefore,
                             const std::string& treeBefore, const std::set<std::string>& mergeWrites,
                             const FilesBefore& files, std::string& reason, std::vector<std::string>& left) {
    const ksproc::Options o = cleanupOptions();
    const ksproc::Result head = ksgit::git(repoRoot, "rev-parse -q --verify HEAD", o);
    if (!succeeded(head)) {
        reason = ksgit::failureLine(head, false, "rev-parse", kCleanupMs);
        return AfterMerge::Failed;
    }
    if (ksgit::firstLine(head.out) != headBefore) {
        // Ended after its commit (in a post-merge hook, say): the merge is done.
        if (succeeded(ksgit::git(repoRoot, "merge-base --is-ancestor " + ksproc::quote(branch) + " HEAD", o)))
            return AfterMerge::Landed;
        reason = "HEAD moved while the merge ran";
        return AfterMerge::Failed;
    }
    const bool merging = midMerge(repoRoot);
    if (!merging) {
        // git refused to start (local changes in the way): it wrote nothing.
        const ksproc::Result tree = ksgit::git(repoRoot, "write-tree", o);
        if (succeeded(tree) && !treeBefore.empty() && ksgit::firstLine(tree.out) == treeBefore)
            return filesPutBack(files, reason, left);
    }
    // What differs from HEAD in the index now, against what the merge
    // writes.
    const ksproc::Result staged = ksgit::git(repoRoot, "diff --cached --name-only -z --no-renames HEAD --", o);
    const ksproc::Result headTree = ksgit::git(repoRoot, "rev-parse -q --verify HEAD^{tree}", o);
    for (const ksproc::Result* r : {&staged, &headTree}) {
        if (!succeeded(*r)) {
            reason = ksgit::failureLine(*r, false, "diff", kCleanupMs);
            return AfterMerge::Failed;
        }
    }
    std::vector<std::string> others;
    for (const std::string& p : pathSet(staged.out))
        if (!mergeWrites.count(p)) others.push_back(p);
    if (!merging && staged.out.empty()) return filesPutBack(files, reason, left);
    if (!others.empty() || treeBefore.empty() || ksgit::firstLine(headTree.out) != treeBefore) {
        reason = others.empty() ? "its index held staged changes before the merge"
                                : "it holds staged changes that the merge did not make (" + someNames(others) + ")";
        return AfterMerge::Left;
    }
    // merge --abort after a conflict; before git wrote MERGE_HEAD (stopped
    // in a pre-merge-commit hook) the merged files are staged and only
    // reset --merge knows them. Both keep changes the user had not staged.
    // Neither enters a submodule: the merge never wrote one.
    const std::string undo = merging ? "-c submodule.recurse=false merge --abort"
                                     : "-c submodule.recurse=false reset -q --merge --no-recurse-submodules";
    ksproc::Result r = ksgit::git(repoRoot, undo, o);
    // Another git took the index lock (the user's commit): once it is done,
    // no merge is left in progress.
    const std::string lock = succeeded(r) ? std::string() : indexLock(repoRoot);
    if (entryExists(lock)) {
        const int64_t until = ksproc::detail::nowMs() + kCleanupMs;
        while (entryExists(lock) && ksproc::detail::nowMs() < until) ksproc::detail::sleepMs(50);
        r = ksgit::git(repoRoot, undo, o);
    }
    if (!succeeded(r)) {
        reason = ksgit::failureLine(r, false, undo, kCleanupMs);
        return AfterMerge::Failed;
    }
    return filesPutBack(files, reason, left);
}

std::string keptUntilPutBack(const std::string& repoRoot, const std::string& top, const FilesBefore& writes,
                             const std::vector<std::string>& left) {
    const ksproc::Result ref = ksgit::git(repoRoot, "symbolic-ref -q --short HEAD", cleanupOptions());
    const std::string message =
        (succeeded(ref) ? ksgit::firstLine(ref.out) : std::string("HEAD")) + ": what a task's merge could not put back";
    // Only files and links have bytes to keep, and a command that names a
    // folder would write the user's other files in it too.
    const std::vector<std::string> files = writes.keepable(left);
    std::string commit, why, said, restore;
    if (files.empty()) {
        said = " Check git status there.";
    } else if (!writes.keepInStash(files, message, commit, why)) {
        said = " Their bytes from before the merge could not be kept in git's stash either (" + why +
               "): check git status there.";
    } else {
        std::string names;
        for (const std::string& p : files) names += " " + ksproc::quote(p);
        restore = "git restore --source=" + commit + " --" + names;
        said = " Their bytes from before the merge are kept in git's stash there (stash@{0}): " + restore +
               " gives them back.";
    }
    struct Pending {
        FilesBefore files;
        std::map<std::string, std::string> left;  // each path as the last put-back left it
    };
    FilesBefore ours = writes.only(left);
    const std::map<std::string, std::string> leftAs = ours.statesOf(ours.paths());
    auto pending = std::make_shared<Pending>(Pending{std::move(ours), leftAs});
    const std::string where = ksutil::validUtf8(repoRoot);
    ksgit::RepoWriteLock::setFirstStep(repoRoot, [pending, top, commit, restore, where](std::string& reason) {
        // No save of ours lands on these files while they are put back.
        const DoorClosed closed(top, pending->files.paths());
        if (!closed.closed()) {
            reason = "the files that an earlier merge in " + where + " wrote are not back as they were yet: " +
                     closed.refusal();
            return false;
        }
        std::vector<std::string> mine;
        const std::map<std::string, std::string> now = pending->files.statesOf(pending->files.paths());
        for (const auto& p : pending->left)
            if (!p.second.empty() && now.at(p.first) == p.second) mine.push_back(p.first);
        std::vector<std::string> still;
        std::string why;
        if (!mine.empty() && !pending->files.only(mine).putBack(still, why)) still = mine;
        if (still.empty()) {
            // Back as they were: the stash entry goes too, while it is the
            // last one made.
            const ksproc::Result top0 = ksgit::git(top, "rev-parse -q --verify stash@{0}", cleanupOptions());
            if (!commit.empty() && succeeded(top0) && ksgit::firstLine(top0.out) == commit)
                ksgit::git(top, "stash drop -q stash@{0}", cleanupOptions());
            return true;
        }
        pending->left = pending->files.statesOf(still);
        reason = "the files that an earlier merge in " + where + " wrote are not back as they were yet: " +
                 someNames(still) + ". Make room there and try again" +
                 (restore.empty() ? std::string(".") : ", or give them back with " + restore + ".");
        return false;
    });
    return said + " They are put back before the next change of that repository.";
}

}  // namespace kscheckout
