// Removing a task's worktree. Git's own removal deletes the checkout file by
// file before it answers, which for a large task takes longer than the merge
// itself and, on a busy disk, can reach git's time limit after the merge has
// landed. So the checkout is first renamed aside in the worktrees folder (one
// step, in the folder only the user can change), git then forgets the
// worktree it no longer finds, and the manager's own thread deletes the files
// after the reply. What an ending cut short is deleted at the next removal.
// Git forgets that one worktree and no other: a worktree of the user's whose
// folder is away for a while (a drive not mounted) is still known when it
// comes back. Another file system mounted inside the checkout is never
// entered: it stays where it is, and the caller is told.
#include "dispatch.h"
#include "dispatch_git.h"
#include "own_repos.h"

#include "git.h"
#include "own_folder.h"
#include "steps.h"
#include "util.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ksdispatch {

namespace {

constexpr const char* kAsidePrefix = ".removing-";

// Moves the worktree folder `name` of `folder` aside; the new name, or ""
// when it could not be moved (it stays where it was).
std::string moveAside(const ksutil::OwnFolder& folder, const std::string& name) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string token = ksutil::randomToken(6);
        if (token.empty()) return std::string();
        const std::string aside = kAsidePrefix + token;
        if (::renameat2(folder.fd(), name.c_str(), folder.fd(), aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        if (errno != EEXIST) return std::string();
    }
    return std::string();
}

// A field of /proc/self/mountinfo as it names a path (a space is \040).
std::string unescapeMountField(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
            out += char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The mount points at `top` (a real path) or below it, the outermost only.
std::vector<std::string> mountsAtOrBelow(const std::string& top) {
    std::vector<std::string> found;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        // "id parent major:minor root mount-point options ..."
        const std::vector<std::string> fields = ksutil::split(line, ' ');
        if (fields.size() < 5) continue;
        const std::string point = unescapeMountField(fields[4]);
        if (point == top || ksutil::startsWith(point, top + "/")) found.push_back(point);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> outermost;
    for (const std::string& point : found)
        if (outermost.empty() || !(point == outermost.back() || ksutil::startsWith(point, outermost.back() + "/")))
            outermost.push_back(point);
    return outermost;
}

std::string realPathOf(const std::string& path) {
    std::string real;
    if (char* r = ::realpath(path.c_str(), nullptr)) {
        real = r;
        std::free(r);
    }
    return real;
}

// Git's record of the worktree checked out at `directory` (its folder in
// the repository's git folder), from the checkout's .git file; "" when
// there is none to read.
std::string recordOf(const std::string& directory) {
    std::ifstream link(directory + "/.git");
    std::string line;
    if (!std::getline(link, line) || !ksutil::startsWith(line, "gitdir: ")) return std::string();
    const std::string record = line.substr(8);
    return !record.empty() && record[0] == '/' ? record : std::string();
}

// Forgets git's record of the worktree that was at `directory`, now gone,
// as git's prune does, for that one worktree alone: only when the record
// still names that folder and the user has not locked it.
void forgetRecord(const std::string& record, const std::string& directory) {
    if (record.empty()) return;
    std::ifstream named(record + "/gitdir");
    std::string line;
    if (!std::getline(named, line) || line != directory + "/.git") return;
    struct stat st;
    if (::lstat(directory.c_str(), &st) == 0 || ::lstat((record + "/locked").c_str(), &st) == 0) return;
    const size_t slash = record.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    ksproc::UniqueFd parent(::open(record.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent) ksutil::removeTreeAt(parent.get(), record.substr(slash + 1), [] { return false; });
}

// Why the task's checkout at `directory` holds more than the commit
// `merged` of `branch`, "" when it holds exactly that: HEAD on that branch
// at that commit, and nothing in git's status, untracked and ignored files
// and submodules included. A question git cannot answer keeps it.
std::string beyondMerged(const std::string& directory, const std::string& branch, const std::string& merged) {
    const ksproc::Result ref = ksgit::git(directory, "symbolic-ref -q HEAD", kGitMs);
    if (!succeeded(ref) && !answeredOne(ref))
        return "git could not read its HEAD (" + failureLine(ref, false, "symbolic-ref", kGitMs) + ")";
    if (!succeeded(ref) || firstLine(ref.out) != "refs/heads/" + branch)
        return "its HEAD is no longer on " + ksutil::validUtf8(branch);
    const ksproc::Result head = ksgit::git(directory, "rev-parse -q --verify HEAD", kGitMs);
    if (!succeeded(head)) return "git could not read its HEAD (" + failureLine(head, false, "rev-parse", kGitMs) + ")";
    if (firstLine(head.out) != merged)
        return "its branch has moved on from the merged commit " + merged.substr(0, 12) + " to " +
               firstLine(head.out).substr(0, 12);
    const ksproc::Result status = ksgit::git(
        directory, "status --porcelain=v1 -z --ignored --untracked-files=normal --ignore-submodules=none", kGitMs);
    if (!succeeded(status))
        return "git could not tell what it holds (" + failureLine(status, false, "status", kGitMs) + ")";
    if (status.out.empty()) return std::string();
    std::vector<std::string> names;
    for (const std::string& entry : ksutil::split(status.out, '\0'))
        if (entry.size() > 3 && entry[2] == ' ') names.push_back(ksutil::validUtf8(entry.substr(3)));
    return "it holds changes or files the merge did not take (" + kscheckout::someNames(names) + ")";
}

// What the reply says of mount points left in place.
std::string keptMounts(const std::vector<std::string>& shown) {
    std::string text;
    for (const std::string& path : shown)
        text += (text.empty() ? "" : "; ") + ksutil::validUtf8(path) + " was kept: another file system is mounted there";
    return text;
}

}  // namespace

std::string Manager::removeWorktree(const std::string& repoRoot, const std::string& directory,
                                    const std::string& branch, bool checked, std::string* left) {
    if (branch.empty()) return std::string();
    // A repository the agent made inside it would go with it, history and all.
    const std::string kept = checked ? std::string() : ownRepositoryRefusal(directory, WorktreeUse::Removal);
    if (!kept.empty()) return kept;
    const ksutil::OwnFolder folder = ksutil::ownFolder(ksutil::Place::Data, {"worktrees"});
    const std::string name = ksutil::baseName(directory);
    const std::string record = recordOf(directory);
    const std::string real = realPathOf(directory);
    const std::vector<std::string> mounts = real.empty() ? std::vector<std::string>() : mountsAtOrBelow(real);
    std::string aside;
    if (folder && (ksutil::pathJoin(folder.real(), name) == directory || ksutil::pathJoin(folder.path(), name) == directory))
        aside = moveAside(folder, name);
    if (aside.empty() && !mounts.empty()) {
        // Git's own removal would delete what is mounted there too.
        if (left) *left = ksutil::validUtf8(directory) + " was kept whole: " + keptMounts(mounts);
        return std::string();
    }
    const ksproc::Result removed =
        ksgit::git(repoRoot, "worktree remove --force " + ksproc::quote(directory), kGitLongMs);
    if (!aside.empty()) {
        if (succeeded(removed)) {
            removeLater(aside);
        } else if (::renameat2(folder.fd(), aside.c_str(), folder.fd(), name.c_str(), RENAME_NOREPLACE) == 0) {
            // Git keeps it (a locked worktree): as it was, and git's own
            // removal decides as it always has, unless it would go into a
            // mounted file system.
            if (mounts.empty()) ksgit::git(repoRoot, "worktree remove --force " + ksproc::quote(directory), kGitLongMs);
            return std::string();
        } else {
            removeLater(aside);
            forgetRecord(record, directory);
        }
        if (left && !mounts.empty()) {
            // They moved with the checkout, and the removal leaves them there.
            std::vector<std::string> shown;
            for (const std::string& point : mounts)
                shown.push_back(ksutil::pathJoin(folder.path(), aside) + point.substr(real.size()));
            *left = keptMounts(shown);
        }
    }
    return std::string();
}

std::string Manager::finishMerged(const std::string& repoRoot, const std::string& directory,
                                  const std::string& branch, const std::string& merged, bool& kept) {
    kept = false;
    if (branch.empty()) return std::string();
    const std::string both = "the task's checkout " + ksutil::validUtf8(directory) + " and its branch " +
                             ksutil::validUtf8(branch) + " were kept: ";
    const std::string how = ". Once nothing in them is needed, git worktree remove --force " +
                            ksproc::quote(ksutil::validUtf8(directory)) + " && git branch -D " +
                            ksproc::quote(ksutil::validUtf8(branch)) + " removes them with what they hold";
    struct stat st;
    const bool there = ::lstat(directory.c_str(), &st) == 0;
    std::string why;
    if (!safeRef(branch)) {
        why = "its branch's name is not one the program passes to git";
    } else if (there) {
        why = beyondMerged(directory, branch, merged);
    } else {
        const ksproc::Result at =
            ksgit::git(repoRoot, "rev-parse -q --verify " + ksproc::quote("refs/heads/" + branch), kGitMs);
        if (succeeded(at) && firstLine(at.out) != merged)
            why = "its branch has moved on from the merged commit " + merged.substr(0, 12);
    }
    if (!why.empty()) {
        kept = true;
        return both + why + how;
    }
    std::string left;
    if (there) {
        const std::string refused = removeWorktree(repoRoot, directory, branch, false, &left);
        if (!refused.empty()) {
            kept = true;
            return both + refused + how;
        }
    }
    // Still exactly the merged commit, which HEAD holds: git's own -d
    // refuses a branch that holds more or that a worktree has checked out.
    const ksproc::Result removed = ksgit::git(repoRoot, "branch -d " + ksproc::quote(branch), kGitMs);
    if (!succeeded(removed) &&
        succeeded(ksgit::git(repoRoot, "rev-parse -q --verify " + ksproc::quote("refs/heads/" + branch), kGitMs))) {
        kept = true;
        return (left.empty() ? std::string() : left + "; ") + "the task's branch " + ksutil::validUtf8(branch) +
               " was kept (" + failureLine(removed, false, "branch", kGitMs) + "): git branch -D " +
               ksproc::quote(ksutil::validUtf8(branch)) + " removes it with what it holds";
    }
    return left;
}

void Manager::removeLater(const std::string& name) {
    std::lock_guard<std::mutex> lock(removalMutex);
    if (removalStopped) return;  // the next run deletes it
    removals.push_back(name);
    if (!remover.joinable()) {
        try {
            remover = std::thread([this] { removeMovedAside(); });
        } catch (...) {
            // No thread: the next removal tries again.
        }
    }
    removalWake.notify_one();
}

void Manager::removeMovedAside() {
    const ksutil::OwnFolder folder = ksutil::ownFolder(ksutil::Place::Data, {"worktrees"});
    if (!folder) return;
    const auto stopped = [this] {
        std::lock_guard<std::mutex> lock(removalMutex);
        return removalStopped;
    };
    // What an earlier run moved aside and could not finish goes first.
    if (DIR* d = ::fdopendir(::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0))) {
        std::vector<std::string> left;
        while (const dirent* e = ::readdir(d))
            if (ksutil::startsWith(e->d_name, kAsidePrefix)) left.push_back(e->d_name);
        ::closedir(d);
        std::lock_guard<std::mutex> lock(removalMutex);
        for (std::string& name : left) removals.push_back(std::move(name));
    }
    for (;;) {
        std::string name;
        {
            std::unique_lock<std::mutex> lock(removalMutex);
            removalWake.wait(lock, [this] { return removalStopped || !removals.empty(); });
            if (removalStopped) return;
            name = std::move(removals.back());
            removals.pop_back();
        }
        ksutil::removeTreeAt(folder.fd(), name, stopped);
    }
}

void Manager::stopRemoving() {
    {
        std::lock_guard<std::mutex> lock(removalMutex);
        removalStopped = true;
    }
    removalWake.notify_all();
    if (remover.joinable() && remover.get_id() != std::this_thread::get_id()) remover.join();
}

}  // namespace ksdispatch
