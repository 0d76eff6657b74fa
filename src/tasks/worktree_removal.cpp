// Removing a task's worktree. Git's own removal deletes the checkout file by
// file before it answers, which for a large task takes longer than the merge
// itself and, on a busy disk, can reach git's time limit after the merge has
// landed. So the checkout is first renamed aside in the worktrees folder (one
// step, in the folder only the user can change), git then forgets the
// worktree it no longer finds, and the manager's own thread deletes the files
// after the reply. What an ending cut short is deleted at the next removal.
#include "dispatch.h"
#include "dispatch_git.h"
#include "own_repos.h"

#include "git.h"
#include "own_folder.h"
#include "util.h"

#include <cerrno>
#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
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

}  // namespace

std::string Manager::removeWorktree(const std::string& repoRoot, const std::string& directory,
                                    const std::string& branch, bool checked) {
    if (branch.empty()) return std::string();
    // A repository the agent made inside it would go with it, history and all.
    const std::string kept = checked ? std::string() : ownRepositoryRefusal(directory, WorktreeUse::Removal);
    if (!kept.empty()) return kept;
    const ksutil::OwnFolder folder = ksutil::ownFolder(ksutil::Place::Data, {"worktrees"});
    const std::string name = ksutil::baseName(directory);
    std::string aside;
    if (folder && ksutil::pathJoin(folder.path(), name) == directory) aside = moveAside(folder, name);
    const ksproc::Result removed =
        ksgit::git(repoRoot, "worktree remove --force " + ksproc::quote(directory), kGitLongMs);
    if (!aside.empty()) {
        if (succeeded(removed)) {
            removeLater(aside);
        } else if (::renameat2(folder.fd(), aside.c_str(), folder.fd(), name.c_str(), RENAME_NOREPLACE) == 0) {
            // Git keeps it (a locked worktree): as it was, and git's own
            // removal decides as it always has.
            ksgit::git(repoRoot, "worktree remove --force " + ksproc::quote(directory), kGitLongMs);
        } else {
            removeLater(aside);
        }
    }
    ksgit::git(repoRoot, "worktree prune", kGitMs);
    return std::string();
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
