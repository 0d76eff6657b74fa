// A task's diff against its base commit, read through a private copy of the
// worktree's index kept in the program's own runtime folder, and the sweep
// at start of the copies a killed program left.
#include "dispatch.h"
#include "dispatch_git.h"
#include "own_repos.h"

#include "git.h"
#include "own_folder.h"
#include "util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ksdispatch {

namespace {

// Where diffs keep their private copies of an index: the program's runtime
// folder ($XDG_RUNTIME_DIR/kestrova), else (none, or one that fails the
// checks) its cache folder; never a folder that another account could
// change, so that nothing there can be swapped for a link to the user's files.
ksutil::OwnFolder indexCopyBase() {
    if (!ksutil::placeWay(ksutil::Place::Runtime).base.empty()) {
        ksutil::OwnFolder runtime = ksutil::ownFolder(ksutil::Place::Runtime);
        if (runtime) return runtime;
    }
    return ksutil::ownFolder(ksutil::Place::Cache);
}

// Each copy lies in a folder of its own, "diff-XXXXXX", holding a file
// "lock" that its maker keeps locked (flock) while the folder is in use. The
// lock, not a process id, tells a folder in use: two instances (or two
// machines sharing a home folder) may share the base folder, and a process
// id may be reused.
constexpr const char* kCopyPrefix = "diff-";
constexpr const char* kCopyLock = "lock";

// A private copy of a worktree's index, for a read that must stage (so that
// files the agent made show in its diff): git writes the copy, and its
// lock, in a folder of ours, never the worktree's own index, so the read
// runs beside anything that stages or commits there. The folder lies where
// the next start sweeps what a killed program left (removeLeftoverIndexCopies),
// is made private and is removed with all it holds, through the base folder
// held open: no link is ever followed.
class PrivateIndex {
public:
    explicit PrivateIndex(const std::string& directory) {
        const ksproc::Result r = ksgit::git(directory, "rev-parse --git-path index", kGitMs);
        std::string index = firstLine(r.out);
        if (!succeeded(r) || index.empty()) {
            error_ = unfinished(r);
            return;
        }
        if (index[0] != '/') index = directory + "/" + index;
        base_ = indexCopyBase();
        if (!base_) {
            error_ = "there is no private folder for a copy of the index (" + base_.error() + ")";
            return;
        }
        if (!makeFolder()) return;
        if (copy(index)) path_ = ksutil::pathJoin(ksutil::pathJoin(base_.path(), name_), "index");
    }
    ~PrivateIndex() {
        // Removed before the lock goes: a sweep never meets it half removed.
        if (!name_.empty()) ksutil::removeFolderOfFilesAt(base_.fd(), name_);
    }
    PrivateIndex(const PrivateIndex&) = delete;
    PrivateIndex& operator=(const PrivateIndex&) = delete;

    // "" when the copy could not be made; error() says why.
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

private:
    // A new folder in the base, locked. A sweep at another start may take a
    // folder in the moment before its lock is held; then another is made.
    bool makeFolder() {
        for (int attempt = 0; attempt < 8; ++attempt) {
            const std::string name = ksutil::makeUniqueFolderAt(base_.fd(), kCopyPrefix);
            if (name.empty()) {
                error_ = base_.path() + ": " + std::strerror(errno);
                return false;
            }
            ksproc::UniqueFd folder(::openat(base_.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            ksproc::UniqueFd fd(folder ? ::openat(folder.get(), kCopyLock, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1);
            if (!fd) {
                if (errno == ENOENT) continue;  // swept while empty
                error_ = std::strerror(errno);
                ksutil::removeFolderOfFilesAt(base_.fd(), name);
                return false;
            }
            // Where locks are not to be had at all, the folder goes unlocked,
            // and no sweep takes it either.
            const bool swept = ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            struct stat st;
            if (swept || ::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) {
                fd.reset();
                ksutil::removeFolderOfFilesAt(base_.fd(), name);
                continue;
            }
            name_ = name;
            folder_ = std::move(folder);
            lock_ = std::move(fd);
            return true;
        }
        error_ = "the folder for a copy of the index was taken away while it was made";
        return false;
    }

    // A worktree without an index yet gives none: git reads that as empty.
    bool copy(const std::string& from) {
        ksproc::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in) {
            if (errno == ENOENT) return true;
            error_ = std::strerror(errno);
            return false;
        }
        ksproc::UniqueFd out(::openat(folder_.get(), "index", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) {
            error_ = std::strerror(errno);
            return false;
        }
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0) error_ = std::strerror(errno);
                return n == 0;
            }
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(out.get(), buffer + done, size_t(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) {
                    error_ = std::strerror(errno);
                    return false;
                }
                done += w;
            }
        }
    }

    ksutil::OwnFolder base_;
    std::string name_, path_, error_;
    ksproc::UniqueFd folder_;
    ksproc::UniqueFd lock_;  // held while the folder is in use
};

}  // namespace

void removeLeftoverIndexCopies() {
    const ksutil::OwnFolder base = indexCopyBase();
    if (!base) return;
    DIR* d = ::fdopendir(::fcntl(base.fd(), F_DUPFD_CLOEXEC, 0));
    if (!d) return;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() == std::strlen(kCopyPrefix) + 6 && name.compare(0, std::strlen(kCopyPrefix), kCopyPrefix) == 0)
            names.push_back(name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
        ksproc::UniqueFd folder(::openat(base.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!folder || ::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
        ksproc::UniqueFd lock(::openat(folder.get(), kCopyLock, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        if (!lock) {
            // Its maker ended before it locked it, or is about to: an empty
            // folder only, and a maker that finds it gone makes another.
            if (errno == ENOENT) ::unlinkat(base.fd(), name.c_str(), AT_REMOVEDIR);
            continue;
        }
        // Locked: in use by a running program. Removed while we hold the
        // lock, so that a maker who locks it after us finds it gone.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) ksutil::removeFolderOfFilesAt(base.fd(), name);
    }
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
    ksproc::Options listing = plainOptions(kGitMs);
    std::unique_ptr<PrivateIndex> index;
    if (worktree) {
        // A repository the agent made inside the worktree shows as a link to
        // a commit, which is none of its files.
        error = ownRepositoryRefusal(directory, WorktreeUse::Diff);
        if (!error.empty()) return ksjson::Json();
        // Staged, so that files the agent made show too; in a copy of the
        // index, since showing never changes the worktree.
        index.reset(new PrivateIndex(directory));
        if (index->path().empty()) {
            error = "could not read the task's changes: " + ksutil::validUtf8(index->error());
            return ksjson::Json();
        }
        listing.env["GIT_INDEX_FILE"] = index->path();
        // Never split: a split copy would leave a shared index file in the
        // worktree's git folder at every diff, which git keeps for weeks.
        std::string why;
        if (!stageAll(directory, longStepOptions(listing), why, "-c core.splitIndex=false ")) {
            error = "could not read the task's changes: " + why;
            return ksjson::Json();
        }
        spec = "--cached " + spec;
    }
    // NUL-separated, so that names come as they are on disk (neither quoted
    // nor joined into "old => new" for a rename).
    const ksproc::Result numstat = ksgit::git(directory, "diff --numstat -z " + spec, listing);
    // Read no further than what is shown: a huge diff is never held whole.
    ksproc::Options capped = listing;
    capped.out = {kPatchLimit + 1, ksproc::OverCap::Stop};
    const ksproc::Result patch = ksgit::git(directory, "diff " + spec, capped);
    // An empty answer from a git that failed is no answer: it would show a
    // task with work as one that changed nothing.
    for (const ksproc::Result* r : {&numstat, &patch}) {
        if (!succeeded(*r) && !r->stoppedAtCap) {
            error = "could not read the task's changes: " + failureLine(*r, false, "diff", kGitMs);
            return ksjson::Json();
        }
    }

    ksjson::Json files = ksjson::Json::array();
    int64_t added = 0, removed = 0;
    // Each record is "added TAB removed TAB path NUL", or for a rename
    // "added TAB removed TAB NUL old NUL new NUL".
    const std::vector<std::string> fields = ksutil::split(numstat.out, '\0');
    for (size_t i = 0; i < fields.size(); ++i) {
        const std::string& record = fields[i];
        const size_t tab1 = record.find('\t');
        if (tab1 == std::string::npos) continue;
        const size_t tab2 = record.find('\t', tab1 + 1);
        if (tab2 == std::string::npos) continue;
        std::string path = record.substr(tab2 + 1), oldPath;
        if (path.empty()) {
            if (i + 2 >= fields.size()) break;  // cut short
            oldPath = fields[i + 1];
            path = fields[i + 2];
            i += 2;
            if (path.empty()) break;
        }
        const long a = std::strtol(record.substr(0, tab1).c_str(), nullptr, 10);
        const long r = std::strtol(record.substr(tab1 + 1, tab2 - tab1 - 1).c_str(), nullptr, 10);
        ksjson::Json entry = ksjson::Json::object();
        entry.set("path", ksutil::validUtf8(path));
        if (!oldPath.empty()) entry.set("oldPath", ksutil::validUtf8(oldPath));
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

}  // namespace ksdispatch
