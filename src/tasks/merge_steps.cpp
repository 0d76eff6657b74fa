#include "merge_steps.h"

#include "dispatch.h"
#include "dispatch_git.h"
#include "door.h"
#include "git.h"
#include "own_folder.h"
#include "repo_lock.h"
#include "util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace ksdispatch {

// True when the repository has a merge in progress (MERGE_HEAD exists).
bool midMerge(const std::string& repoRoot) {
    return succeeded(ksgit::git(repoRoot, "rev-parse -q --verify MERGE_HEAD", cleanupOptions()));
}

// Some of the paths for a message: the first few, then how many more.
std::string someNames(const std::vector<std::string>& paths) {
    constexpr size_t kShown = ksgit::kConflictNamesShown;
    std::string text;
    for (size_t i = 0; i < paths.size() && i < kShown; ++i) text += (i ? ", " : "") + ksutil::validUtf8(paths[i]);
    if (paths.size() > kShown) text += " and " + std::to_string(paths.size() - kShown) + " more";
    return text;
}

// The path of `name` in the git folder of the checkout at repoRoot; "" when
// git cannot tell.
std::string gitPath(const std::string& repoRoot, const std::string& name) {
    const ksproc::Result r = ksgit::git(repoRoot, "rev-parse --git-path " + ksproc::quote(name), cleanupOptions());
    const std::string path = succeeded(r) ? firstLine(r.out) : std::string();
    if (path.empty() || path[0] == '/') return path;
    return repoRoot + "/" + path;
}

namespace {

// Git's index lock of the checkout at repoRoot; "" when git cannot tell.
std::string indexLock(const std::string& repoRoot) { return gitPath(repoRoot, "index.lock"); }

// Once the index is as it was, the files the merge writes are put back too.
// Those still not as they were go to `left`.
AfterMerge filesPutBack(const MergeWrites& writes, std::string& reason, std::vector<std::string>& left) {
    if (!writes.putBack(left, reason)) return AfterMerge::Failed;
    if (left.empty()) return AfterMerge::Unchanged;
    reason = someNames(left);
    return AfterMerge::Partly;
}

// The name of the program's merge strategy for git. It writes the merge
// worked out before onto the checkout and its index with read-tree, which
// writes only the paths whose entries differ between HEAD and that tree:
// the user's other changes are never written, whether the merge goes
// through or fails. Git's merge then makes the commit as for its own
// strategies, hooks and all. Git's own strategies would merge again, and
// one that cannot write has git put the checkout back by writing every
// file the user changed anew (cutting one short on a full disk); this one
// reports a failure as a conflict, after which git writes no file.
constexpr const char* kStrategy = "kestrova";

// The folder that holds the strategy's program, for git's PATH, with the
// program made or made again as it must be; "" with why when it cannot be.
std::string strategyFolder(std::string& why) {
    // The first of the program's places whose file system lets a program
    // run from it (a home mounted noexec does not).
    ksutil::OwnFolder folder;
    for (const ksutil::Place place : {ksutil::Place::Data, ksutil::Place::Runtime, ksutil::Place::Cache}) {
        ksutil::OwnFolder f = ksutil::ownFolder(place, {"git"});
        struct statvfs fs;
        if (!f) {
            if (why.empty()) why = f.error();
        } else if (f.path().find(':') != std::string::npos) {
            why = ksutil::validUtf8(f.path()) + ": a folder whose name holds ':' cannot be on git's PATH";
        } else if (::fstatvfs(f.fd(), &fs) == 0 && (fs.f_flag & ST_NOEXEC)) {
            why = ksutil::validUtf8(f.path()) + ": its file system lets no program run from it";
        } else {
            folder = std::move(f);
            break;
        }
    }
    if (!folder) return std::string();
    why.clear();
    const std::string name = std::string("git-merge-") + kStrategy;
    static const std::string kText =
        "#!/bin/sh\n"
        "# Writes the merge worked out before onto the checkout and its index.\n"
        "git read-tree -m -u \"$KESTROVA_MERGE_HEAD\" \"$KESTROVA_MERGE_TREE\"\n"
        "s=$?\n"
        "[ $s -le 128 ] || echo \"error: git read-tree was ended by signal $((s - 128))\" >&2\n"
        "[ $s -eq 0 ] || exit 1\n";
    {
        ksproc::UniqueFd fd(::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        char buf[1024];
        if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 07777) == 0700 && size_t(st.st_size) == kText.size() &&
            ::read(fd.get(), buf, sizeof buf) == ssize_t(kText.size()) &&
            kText.compare(0, kText.size(), buf, kText.size()) == 0)
            return folder.path();
    }
    const std::string draft = name + ".new";
    ::unlinkat(folder.fd(), draft.c_str(), 0);
    ksproc::UniqueFd fd(
        ::openat(folder.fd(), draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    const bool written = fd && ::write(fd.get(), kText.data(), kText.size()) == ssize_t(kText.size()) &&
                         ::fchmod(fd.get(), 0700) == 0 && ::close(fd.release()) == 0;
    if (!written || ::renameat(folder.fd(), draft.c_str(), folder.fd(), name.c_str()) != 0) {
        why = ksutil::validUtf8(folder.path() + "/" + name) + ": " + std::strerror(errno);
        ::unlinkat(folder.fd(), draft.c_str(), 0);
        return std::string();
    }
    return folder.path();
}

// A run that did not happen, standing for a refusal in git's words.
ksproc::Result refusal(const std::string& text) {
    ksproc::Result r;
    r.ok = true;
    r.exitCode = 1;
    r.err = text;
    return r;
}

// Git's merge refuses the user's changes in its way with these words,
// listing the files below them.
ksproc::Result changesInTheWay(const std::string& header, const std::vector<std::string>& names) {
    std::string text = "error: " + header + "\n";
    for (const std::string& n : names) text += "\t" + n + "\n";
    return refusal(text + "Please commit your changes or stash them before you merge.\nAborting\n");
}

// Read-tree's refusal of the files in its way, in the words of git's
// merge; r itself when it is not one.
ksproc::Result inMergeWords(const ksproc::Result& r) {
    static const struct {
        const char* before;
        const char* after;
        bool untracked;
    } kRefusals[] = {
        {"error: Entry '", "' not uptodate. Cannot merge.", false},
        {"error: Entry '", "' would be overwritten by merge. Cannot merge.", false},
        {"error: Untracked working tree file '", "' would be overwritten by merge.", true},
        {"error: Untracked working tree file '", "' would be removed by merge.", true},
        {"error: Updating '", "' would lose untracked files in it", true},
    };
    std::vector<std::string> local, untracked;
    for (const std::string& line : ksutil::split(r.err, '\n'))
        for (const auto& k : kRefusals) {
            const size_t b = std::strlen(k.before), a = std::strlen(k.after);
            if (line.size() > a + b && line.compare(0, b, k.before) == 0 &&
                line.compare(line.size() - a, a, k.after) == 0) {
                (k.untracked ? untracked : local).push_back(line.substr(b, line.size() - a - b));
                break;
            }
        }
    if (!local.empty())
        return changesInTheWay("Your local changes to the following files would be overwritten by merge:", local);
    if (!untracked.empty())
        return changesInTheWay("The following untracked working tree files would be overwritten by merge:",
                               untracked);
    return r;
}

}  // namespace

// After a merge into repoRoot that did not go through (a conflict, a hook
// that refused, a time-out, a stop at shutdown): the checkout is put back as
// it was, undoing only what the merge itself wrote. headBefore is HEAD
// before the merge, treeBefore the index written as a tree then ("" when it
// could not be). Runs under the repository's lock, so no change of ours
// came in between; a change from outside (the user's own git) is never
// undone: when the index holds changes outside the files the merge writes,
// the checkout is left as it is and `reason` names them.
AfterMerge putBackAfterMerge(const std::string& repoRoot, const std::string& branch, const std::string& headBefore,
                             const std::string& treeBefore, const std::set<std::string>& mergeWrites,
                             const MergeWrites& files, std::string& reason, std::vector<std::string>& left) {
    const ksproc::Options o = cleanupOptions();
    const ksproc::Result head = ksgit::git(repoRoot, "rev-parse -q --verify HEAD", o);
    if (!succeeded(head)) {
        reason = failureLine(head, false, "rev-parse", kGitCleanupMs);
        return AfterMerge::Failed;
    }
    if (firstLine(head.out) != headBefore) {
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
        if (succeeded(tree) && !treeBefore.empty() && firstLine(tree.out) == treeBefore)
            return filesPutBack(files, reason, left);
    }
    // What differs from HEAD in the index now, against what the merge
    // writes.
    const ksproc::Result staged = ksgit::git(repoRoot, "diff --cached --name-only -z --no-renames HEAD --", o);
    const ksproc::Result headTree = ksgit::git(repoRoot, "rev-parse -q --verify HEAD^{tree}", o);
    for (const ksproc::Result* r : {&staged, &headTree}) {
        if (!succeeded(*r)) {
            reason = failureLine(*r, false, "diff", kGitCleanupMs);
            return AfterMerge::Failed;
        }
    }
    std::vector<std::string> others;
    for (const std::string& p : pathSet(staged.out))
        if (!mergeWrites.count(p)) others.push_back(p);
    if (!merging && staged.out.empty()) return filesPutBack(files, reason, left);
    if (!others.empty() || treeBefore.empty() || firstLine(headTree.out) != treeBefore) {
        reason = others.empty() ? "its index held staged changes before the merge"
                                : "it holds staged changes that the merge did not make (" + someNames(others) + ")";
        return AfterMerge::Left;
    }
    // merge --abort after a conflict; before git wrote MERGE_HEAD (stopped
    // in a pre-merge-commit hook) the merged files are staged and only
    // reset --merge knows them. Both keep changes the user had not staged.
    const std::string undo = merging ? "merge --abort" : "reset -q --merge";
    ksproc::Result r = ksgit::git(repoRoot, undo, o);
    // Another git took the index lock (the user's commit): once it is done,
    // no merge is left in progress.
    const std::string lock = succeeded(r) ? std::string() : indexLock(repoRoot);
    if (entryExists(lock)) {
        const int64_t until = ksproc::detail::nowMs() + kGitCleanupMs;
        while (entryExists(lock) && ksproc::detail::nowMs() < until) ksproc::detail::sleepMs(50);
        r = ksgit::git(repoRoot, undo, o);
    }
    if (!succeeded(r)) {
        reason = failureLine(r, false, undo, kGitCleanupMs);
        return AfterMerge::Failed;
    }
    return filesPutBack(files, reason, left);
}

// After a put-back that left the files `left` (of those the merge writes)
// not as they were, a full disk say: their bytes from before the merge are
// kept in a stash entry, and the put-back is tried again before any other
// change of the repository, which is refused until it is done. A file
// someone changed since is theirs: it is left as it is. What the reply
// adds.
std::string keptUntilPutBack(const std::string& repoRoot, const std::string& top, const MergeWrites& writes,
                             const std::vector<std::string>& left) {
    const ksproc::Result ref = ksgit::git(repoRoot, "symbolic-ref -q --short HEAD", cleanupOptions());
    const std::string message =
        (succeeded(ref) ? firstLine(ref.out) : std::string("HEAD")) + ": what a task's merge could not put back";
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
        MergeWrites files;
        std::map<std::string, std::string> left;  // each path as the last put-back left it
    };
    MergeWrites ours = writes.only(left);
    const std::map<std::string, std::string> leftAs = ours.statesOf(ours.paths());
    auto pending = std::make_shared<Pending>(Pending{std::move(ours), leftAs});
    const std::string where = ksutil::validUtf8(repoRoot);
    ksgit::RepoWriteLock::setFirstStep(repoRoot, [pending, top, commit, restore, where](std::string& reason) {
        // No save of ours lands on these files while they are put back.
        const ksws::DoorClosed closed(top, pending->files.paths());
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
            if (!commit.empty() && succeeded(top0) && firstLine(top0.out) == commit)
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

// A reason as one sentence: git's own ends with a period already.
std::string sentence(const std::string& why) {
    return why.empty() || why.back() == '.' ? why : why + ".";
}

// The refusal while git's index lock of the checkout stands.
std::string lockRefusal(const std::string& lock, const std::string& repoRoot) {
    return "nothing was merged: git's index lock " + ksutil::validUtf8(lock) + " is there, so git cannot change " +
           ksutil::validUtf8(repoRoot) + " now. Let the git that holds it finish, or remove it once no git runs"
           " there, then try again.";
}

// Whether git met a lock held by another (its index lock, or the stash it
// makes first, which takes the same lock).
bool lockMet(const ksproc::Result& r) {
    for (const std::string* text : {&r.out, &r.err})
        if (text->find("index.lock") != std::string::npos || text->find("Unable to write index") != std::string::npos ||
            text->find("stash failed") != std::string::npos)
            return true;
    return false;
}

// Whether the file system of the checkout at top has room for what the
// merge writes: the files it adds or changes (less those it replaces, which
// git removes first), a new index beside the old one (at `index`), and a
// margin for git's own records. False with `why` when it has not, or git
// could not tell.
bool roomForMerge(const std::string& top, const MergeResult& result, const std::string& index, std::string& why) {
    struct statvfs fs;
    if (::statvfs(top.c_str(), &fs) != 0 || fs.f_frsize == 0) return true;  // nothing to go by
    const uint64_t block = fs.f_frsize;
    auto blocks = [&](uint64_t size) { return (size + block - 1) / block * block; };
    uint64_t need = uint64_t(1) << 20;
    // "<mode> SP <type> SP <id> SP+ <size> TAB <path>"
    if (!listInBatches(
            top, "ls-tree -r -l -z --full-tree " + ksproc::quote(result.tree), result.keeps,
            [&](const std::string& record) {
                const size_t tab = record.find('\t');
                const std::vector<std::string> f = ksutil::split(record.substr(0, tab), ' ');
                if (tab == std::string::npos || f.size() < 4 || f[1] != "blob") return;
                need += blocks(std::strtoull(f.back().c_str(), nullptr, 10));
                struct stat st;
                const std::string path = top + "/" + record.substr(tab + 1);
                if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                    const uint64_t held = uint64_t(st.st_blocks) * 512u;
                    need = need > held ? need - held : 0;
                }
            },
            why, pathAfterTab))
        return false;
    struct stat st;
    if (!index.empty() && ::stat(index.c_str(), &st) == 0) need += blocks(uint64_t(st.st_size));
    const uint64_t free = uint64_t(fs.f_bavail) * block;
    if (need <= free) return true;
    auto kb = [](uint64_t bytes) { return std::to_string((bytes + 1023) / 1024) + " KB"; };
    why = "the merge needs about " + kb(need) + " in " + ksutil::validUtf8(top) + ", and only " + kb(free) +
          " are free there. Make room, then try again.";
    return false;
}

// Why a merge did not go through, for a message: git's CONFLICT line when
// there is one, else the first line of its output (or error output).
std::string mergeFailure(const ksproc::Result& merged, const std::string& args) {
    const std::string conflict = ksgit::conflictLine(merged);
    if (!conflict.empty()) return conflict;
    std::string why = failureLine(ksgit::withoutProgressNotes(merged), true, args, kGitLongMs);
    // A refusal for the user's files ends its line with ":" and lists them
    // on the lines below it.
    if (why.empty() || why.back() != ':') return why;
    const std::vector<std::string> names = ksgit::namesBelow(merged, why);
    if (!names.empty()) why += " " + someNames(names);
    return why;
}

// The task's branch merged into repoRoot, whose HEAD is `head`, as worked
// out before (`tree`), by git's merge with the program's strategy, whatever
// the user's settings of git's merge command: no autostash, no squash, a
// commit, that strategy and no other (pull.twohead), and no
// branch.<name>.mergeOptions at all: its strategies and strategy options
// add to those given here, so it is set empty for the branch HEAD is on.
// Its name goes through git's parameters in the environment, which keep a
// name with "=" whole. What the user has staged is refused as git's own
// merge refuses it, and so are the user's changes where the merge writes,
// in git's merge's words.
//
// `name` is the branch HEAD is on (refs/heads/...), `staged` whether the
// index differed from HEAD's tree.
ksproc::Result mergeAsWorkedOut(const std::string& repoRoot, const std::string& name, const std::string& head,
                                bool staged, const std::string& tree, const std::string& branch) {
    ksproc::Options o = ksgit::changeOptions(kGitLongMs);
    if (name.compare(0, 11, "refs/heads/") != 0) return refusal("error: HEAD is not on a branch\n");
    if (staged) {
        const ksproc::Result listed =
            ksgit::git(repoRoot, "diff-index --cached --name-only -z " + ksproc::quote(head) + " --", kGitMs);
        if (!succeeded(listed)) return listed;
        const std::set<std::string> stagedPaths = pathSet(listed.out);
        if (!stagedPaths.empty())
            return changesInTheWay("Your local changes to the following files would be overwritten by merge:",
                                   std::vector<std::string>(stagedPaths.begin(), stagedPaths.end()));
    }
    std::string why;
    const std::string folder = strategyFolder(why);
    if (folder.empty()) return refusal("error: " + why + "\n");
    // 'key'='value', each in single quotes as git reads them back.
    std::string key = "'";
    for (const char c : "branch." + name.substr(11) + ".mergeoptions")
        key += c == '\'' ? std::string("'\\''") : c == '!' ? std::string("'\\!'") : std::string(1, c);
    const char* inherited = std::getenv("GIT_CONFIG_PARAMETERS");
    o.env["GIT_CONFIG_PARAMETERS"] =
        (inherited && *inherited ? std::string(inherited) + " " : std::string()) + key + "'=''";
    const char* path = std::getenv("PATH");
    o.env["PATH"] = folder + (path && *path ? ":" + std::string(path) : std::string());
    o.env["KESTROVA_MERGE_HEAD"] = head;
    o.env["KESTROVA_MERGE_TREE"] = tree;
    ksproc::Result merged = ksgit::git(repoRoot,
                                       "merge --no-ff --no-edit --no-autostash --no-squash --commit -s " +
                                           std::string(kStrategy) + " " + ksproc::quote(branch),
                                       o);
    // The strategy's git ended by a signal is told as git's merge would be,
    // so that a lock it left is known for ours.
    const std::string ended = "error: git read-tree was ended by signal ";
    const size_t at = merged.err.find(ended);
    if (!succeeded(merged) && at != std::string::npos)
        merged.exitCode = 128 + std::atoi(merged.err.c_str() + at + ended.size());
    return inMergeWords(merged);
}

// Whether git refused the merge for the user's own changes in the checkout
// (staged or not, or untracked files where the merge writes).
bool refusedForLocalChanges(const ksproc::Result& merged) {
    const std::string marker = "would be overwritten by merge";
    return merged.out.find(marker) != std::string::npos || merged.err.find(marker) != std::string::npos;
}

}  // namespace ksdispatch
