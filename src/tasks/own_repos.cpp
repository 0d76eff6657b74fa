#include "own_repos.h"

#include "dispatch.h"
#include "dispatch_git.h"
#include "git.h"
#include "util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ksdispatch {

namespace {

// The most folders one reply names; the rest are counted.
constexpr size_t kFoldersShown = ksgit::kConflictNamesShown;

// What a listing of every untracked file may print, ignored ones included
// (a dependency folder of a few million files): only the folders are kept,
// so this bounds the time git takes, not memory.
constexpr size_t kListingCap = size_t(4) << 30;

struct Found {
    std::set<std::string> recorded;  // folders git would record as links, "app/"
    std::set<std::string> ignored;   // folders inside what git ignores
};

// Where the history of a declared submodule lives, and so whether its
// folder is the repository's submodule or a repository the agent made:
// git records it as a link either way, but only the first has its commits
// where the user's repository can reach them once the worktree is gone.
class Stores {
public:
    explicit Stores(const std::string& directory) : directory_(directory) {}

    // Whether the folder at path (from the worktree's top, declared under
    // name) is the user's submodule: its .git a file into the main
    // repository's git folder (git submodule add, submodule update), or
    // each commit it records (the folder's HEAD, and `recorded` when the
    // index holds one) already in the user's repository, in its own object
    // store or in that of its submodule of the same name. A .git folder
    // is a store of the agent's own, whatever .gitmodules says.
    bool isUsers(const std::string& path, const std::string& name, const std::string& recorded, bool& users,
                 std::string& error) {
        if (common_.empty() && !findCommon(error)) return false;
        const std::string folder = directory_ + "/" + path;
        struct stat st;
        if (::lstat((folder + "/.git").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            std::string text;
            if (ksutil::readFileRaw(folder + "/.git", text) && text.compare(0, 8, "gitdir: ") == 0) {
                std::string to = text.substr(8, text.find('\n') == std::string::npos ? std::string::npos
                                                                                     : text.find('\n') - 8);
                if (!to.empty() && to.back() == '\r') to.pop_back();
                const std::string store = realPath(folder, to);
                if (!store.empty() && store.compare(0, common_.size() + 1, common_ + "/") == 0) {
                    users = true;
                    return true;
                }
            }
        }
        std::set<std::string> commits;
        if (!recorded.empty()) commits.insert(recorded);
        const ksproc::Result head = ksgit::git(folder, "rev-parse -q --verify HEAD^{commit}", kGitMs);
        if (succeeded(head)) {
            commits.insert(firstLine(head.out));
        } else if (!answeredOne(head)) {
            error = failureLine(head, false, "rev-parse", kGitMs);
            return false;
        } else {
            users = false;  // no commit at all: nothing the user's repository could have
            return true;
        }
        std::set<std::string> missing;
        if (!missingFrom("", commits, missing, error)) return false;
        const std::string moduleStore = common_ + "/modules/" + name;
        if (!missing.empty() && !name.empty() && ::stat(moduleStore.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            std::set<std::string> stillMissing;
            if (!missingFrom(moduleStore, missing, stillMissing, error)) return false;
            missing.swap(stillMissing);
        }
        users = missing.empty();
        return true;
    }

private:
    // The main repository's git folder, real, as the worktree names it.
    bool findCommon(std::string& error) {
        const ksproc::Result r = ksgit::git(directory_, "rev-parse --git-common-dir", kGitMs);
        std::string dir = r.out;
        while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
        if (succeeded(r)) common_ = realPath(directory_, dir);
        if (common_.empty()) error = succeeded(r) ? "the repository's git folder was not found" : unfinished(r);
        return !common_.empty();
    }

    // Which of commits the object store of gitDir ("" the worktree's own,
    // which is the user's repository's) does not hold as commits.
    bool missingFrom(const std::string& gitDir, const std::set<std::string>& commits, std::set<std::string>& missing,
                     std::string& error) {
        std::string input;
        for (const std::string& c : commits) input += c + "\n";
        const std::string args =
            (gitDir.empty() ? std::string() : "--git-dir=" + ksproc::quote(gitDir) + " ") + "cat-file --batch-check";
        const ksproc::Result r = ksgit::git(gitDir.empty() ? directory_ : std::string(), args, kGitMs, input);
        if (!succeeded(r)) {
            error = failureLine(r, false, "cat-file", kGitMs);
            return false;
        }
        // "<id> commit <size>", or "<id> missing" (or another type).
        std::set<std::string> found;
        for (const std::string& line : ksgit::splitLines(r.out)) {
            const std::vector<std::string> fields = ksutil::split(line, ' ');
            if (fields.size() == 3 && fields[1] == "commit") found.insert(fields[0]);
        }
        for (const std::string& c : commits)
            if (!found.count(c)) missing.insert(c);
        return true;
    }

    std::string directory_;
    std::string common_;
};

// Runs a listing of git's, NUL-separated, handing each record over.
bool list(const std::string& directory, const std::string& args, const std::function<void(const std::string&)>& onRecord,
          const std::shared_ptr<const std::atomic<bool>>& cancel, std::string& error) {
    ksgit::RecordReader reader('\0', ksgit::kStatusRecordCap, [&](std::string_view record, bool cut) {
        if (!cut && !record.empty()) onRecord(std::string(record));
    });
    ksproc::Options options = reader.feeding(kGitLongMs, kListingCap);
    options.cancel = cancel;
    const ksproc::Result r = ksgit::git(directory, args, options);
    reader.finish();
    if (succeeded(r)) return true;
    error = failureLine(r, false, args, kGitLongMs);
    return false;
}

// The repositories of their own in the worktree at directory, from its top:
// the folders git lists as untracked repositories (it names one as "app/"
// and looks no further into it, committed or not), and those the index
// already holds as links; with ignoredToo, also those inside what git
// ignores. A submodule .gitmodules declares is left out when it is the
// user's (Stores::isUsers): a .gitmodules the agent wrote does not make a
// repository of its own one.
bool findOwn(const std::string& directory, bool ignoredToo, Found& found,
             const std::shared_ptr<const std::atomic<bool>>& cancel, std::string& error) {
    std::set<std::string> untracked;
    std::map<std::string, std::string> linked;  // "app/" -> the commit the index records
    const std::string others = std::string("ls-files -z --others") + (ignoredToo ? "" : " --exclude-standard") +
                               " -- . " + ksgit::saveTempExclusion();
    // Both listings at once: neither writes anything.
    std::string othersError;
    bool othersListed = false;
    ksproc::Beside listing([&] {
        othersListed = list(directory, others, [&](const std::string& path) {
            if (path.back() == '/') untracked.insert(path);
        }, cancel, othersError);
    });
    // "<mode> SP <id> SP <stage> TAB <path>"
    const bool indexListed = list(directory, "ls-files -z -s", [&](const std::string& record) {
            const size_t tab = record.find('\t');
            if (tab == std::string::npos || record.compare(0, 7, "160000 ") != 0) return;
            const std::string path = record.substr(tab + 1);
            const size_t idEnd = record.find(' ', 7);
            if (entryExists(directory + "/" + path + "/.git"))
                linked[path + "/"] = record.substr(7, idEnd == std::string::npos ? 0 : idEnd - 7);
        }, cancel, error);
    listing.join();
    if (!othersListed) {
        error = othersError;
        return false;
    }
    if (!indexListed) return false;
    if (untracked.empty() && linked.empty()) return true;
    std::map<std::string, std::string> declared;
    if (!declaredSubmodules(directory, declared, error)) return false;
    Stores stores(directory);
    // Whether folder ("app/") is the agent's: undeclared, or declared with
    // a history the user's repository does not have.
    auto isOwn = [&](const std::string& folder, const std::string& recorded, bool& own) {
        const std::string path = folder.substr(0, folder.size() - 1);
        const auto it = declared.find(path);
        if (it == declared.end()) {
            own = true;
            return true;
        }
        bool users = false;
        if (!stores.isUsers(path, it->second, recorded, users, error)) return false;
        own = !users;
        return true;
    };
    for (const auto& folder : linked) {
        bool own = false;
        if (!isOwn(folder.first, folder.second, own)) return false;
        if (own) found.recorded.insert(folder.first);
    }
    std::string input;
    for (const std::string& folder : untracked) {
        bool own = false;
        if (!isOwn(folder, std::string(), own)) return false;
        if (!own) continue;
        found.recorded.insert(folder);
        if (ignoredToo) input += folder.substr(0, folder.size() - 1) + '\0';
    }
    if (input.empty()) return true;
    // Which of them git ignores: never merged, but deleted with the worktree.
    const ksproc::Result r = ksgit::git(directory, "check-ignore -z --stdin", kGitMs, input);
    if (!answeredOne(r) && !succeeded(r)) {
        error = failureLine(r, false, "check-ignore", kGitMs);
        return false;
    }
    for (const std::string& path : ksutil::split(r.out, '\0')) {
        if (path.empty() || !found.recorded.erase(path + "/")) continue;
        found.ignored.insert(path + "/");
    }
    return true;
}

// "app/", "app/ and lib/", "app/, lib/ and x/", or the first few and a count.
std::string folderList(const std::set<std::string>& folders) {
    std::vector<std::string> shown;
    for (const std::string& f : folders) {
        if (shown.size() == kFoldersShown) break;
        shown.push_back(ksutil::validUtf8(f));
    }
    const size_t rest = folders.size() - shown.size();
    if (rest > 0) shown.push_back(std::to_string(rest) + " more");
    std::string text;
    for (size_t i = 0; i < shown.size(); ++i)
        text += (i == 0 ? "" : i + 1 == shown.size() ? " and " : ", ") + shown[i];
    return text;
}

std::string notMergeable(const std::set<std::string>& folders) {
    if (folders.size() == 1)
        return folderList(folders) +
               " is a git repository of its own, made inside the task; its files cannot be merged as files";
    return folderList(folders) +
           " are git repositories of their own, made inside the task; their files cannot be merged as files";
}

std::string deletedWithWorktree(const std::set<std::string>& folders) {
    if (folders.size() == 1)
        return folderList(folders) +
               " is a git repository of its own, made inside the task, and would be deleted with the worktree";
    return folderList(folders) +
           " are git repositories of their own, made inside the task, and would be deleted with the worktree";
}

std::string moveOut(const std::set<std::string>& folders, const std::string& directory) {
    return std::string(". Move ") + (folders.size() == 1 ? "it" : "them") + " out of " +
           ksutil::validUtf8(directory) + ", then try again.";
}

}  // namespace

std::string ownRepositoryRefusal(const std::string& directory, WorktreeUse use,
                                 const std::shared_ptr<const std::atomic<bool>>& cancel) {
    if (!entryExists(directory + "/.git")) return std::string();
    Found found;
    std::string why;
    if (!findOwn(directory, use != WorktreeUse::Diff, found, cancel, why)) {
        const std::string reason = "could not tell whether the task's worktree holds repositories of its own: " + why;
        switch (use) {
            case WorktreeUse::Diff: return "could not read the task's changes: " + why;
            case WorktreeUse::Merge: return "nothing was merged: " + reason;
            case WorktreeUse::Removal: return reason;
        }
    }
    switch (use) {
        case WorktreeUse::Diff: return found.recorded.empty() ? std::string() : notMergeable(found.recorded);
        case WorktreeUse::Merge:
            if (!found.recorded.empty())
                return "nothing was merged: " + notMergeable(found.recorded) + moveOut(found.recorded, directory);
            if (!found.ignored.empty())
                return "nothing was merged: " + deletedWithWorktree(found.ignored) + moveOut(found.ignored, directory);
            return std::string();
        case WorktreeUse::Removal: {
            std::set<std::string> all = found.recorded;
            all.insert(found.ignored.begin(), found.ignored.end());
            return all.empty() ? std::string() : deletedWithWorktree(all) + moveOut(all, directory);
        }
    }
    return std::string();
}

}  // namespace ksdispatch
