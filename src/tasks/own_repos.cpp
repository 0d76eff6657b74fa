#include "own_repos.h"

#include "dispatch.h"
#include "dispatch_git.h"
#include "git.h"
#include "util.h"

#include <functional>
#include <set>
#include <string_view>
#include <vector>

#include <sys/stat.h>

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

// Whether git ended on its own with exit code 1 (an answer, not a failure).
bool answeredOne(const ksproc::Result& r) {
    return r.ok && r.exitCode == 1 && !r.timedOut && !r.stoppedAtCap && !r.interrupted && !r.stoppedByReader;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The paths of the submodules .gitmodules declares in the worktree.
bool declaredSubmodules(const std::string& directory, std::set<std::string>& paths, std::string& error) {
    const std::string args = "config -z -f .gitmodules --get-regexp " + ksproc::quote("^submodule\\..*\\.path$");
    const ksproc::Result r = ksgit::git(directory, args, kGitMs);
    // 1: no such file, or nothing declared.
    if (answeredOne(r)) return true;
    if (!succeeded(r)) {
        error = failureLine(r, false, args, kGitMs);
        return false;
    }
    // "submodule.<name>.path LF <path> NUL"
    for (const std::string& record : ksutil::split(r.out, '\0')) {
        const size_t lf = record.find('\n');
        if (lf != std::string::npos && lf + 1 < record.size()) paths.insert(record.substr(lf + 1));
    }
    return true;
}

// Runs a listing of git's, NUL-separated, handing each record over.
bool list(const std::string& directory, const std::string& args, const std::function<void(const std::string&)>& onRecord,
          std::string& error) {
    ksgit::RecordReader reader('\0', ksgit::kStatusRecordCap, [&](std::string_view record, bool cut) {
        if (!cut && !record.empty()) onRecord(std::string(record));
    });
    const ksproc::Result r = ksgit::git(directory, args, reader.feeding(kGitLongMs, kListingCap));
    reader.finish();
    if (succeeded(r)) return true;
    error = failureLine(r, false, args, kGitLongMs);
    return false;
}

// The repositories of their own in the worktree at directory, from its top:
// the folders git lists as untracked repositories (it names one as "app/"
// and looks no further into it, committed or not), and those the index
// already holds as links; with ignoredToo, also those inside what git
// ignores. Declared submodules are left out.
bool findOwn(const std::string& directory, bool ignoredToo, Found& found, std::string& error) {
    std::set<std::string> untracked, linked;
    const std::string others = std::string("ls-files -z --others") + (ignoredToo ? "" : " --exclude-standard") +
                               " -- . " + ksgit::saveTempExclusion();
    if (!list(directory, others, [&](const std::string& path) {
            if (path.back() == '/') untracked.insert(path);
        }, error))
        return false;
    // "<mode> SP <id> SP <stage> TAB <path>"
    if (!list(directory, "ls-files -z -s", [&](const std::string& record) {
            const size_t tab = record.find('\t');
            if (tab == std::string::npos || record.compare(0, 7, "160000 ") != 0) return;
            const std::string path = record.substr(tab + 1);
            if (exists(directory + "/" + path + "/.git")) linked.insert(path + "/");
        }, error))
        return false;
    if (untracked.empty() && linked.empty()) return true;
    std::set<std::string> declared;
    if (!declaredSubmodules(directory, declared, error)) return false;
    auto isDeclared = [&](const std::string& folder) { return declared.count(folder.substr(0, folder.size() - 1)) > 0; };
    for (const std::string& folder : linked)
        if (!isDeclared(folder)) found.recorded.insert(folder);
    std::string input;
    for (const std::string& folder : untracked) {
        if (isDeclared(folder)) continue;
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

std::string ownRepositoryRefusal(const std::string& directory, WorktreeUse use) {
    if (!exists(directory + "/.git")) return std::string();
    Found found;
    std::string why;
    if (!findOwn(directory, use != WorktreeUse::Diff, found, why)) {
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
