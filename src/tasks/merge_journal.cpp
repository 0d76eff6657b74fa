/*
 * Records each merge in progress as a file in the program's own data folder, so that a merge cut
 * short by a killed program can be put back later. begin writes the record under a draft name,
 * locks it, syncs it and renames it into place, and the lock stays held until end removes the
 * record. undoLeftoverMerges skips any record whose lock is still held and drops drafts and
 * unreadable records. For each other record it resets the checkout only where HEAD, its tree and
 * the staged paths still match what the merge wrote.
 */
#include "merge_journal.h"

#include "dispatch.h"
#include "dispatch_git.h"
#include "merge_steps.h"
#include "merge_writes.h"
#include "own_folder.h"
#include "stale_lock.h"
#include "util.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ksdispatch {

namespace {

// "<tag> NUL top NUL head NUL tree NUL <count> NUL writes..."
constexpr const char* kTag = "kestrova-merge-1";
// Records are named "m-…" and drafts "t-…"; the sweep looks only at names with these prefixes.
constexpr const char* kRecordPrefix = "m-";
constexpr const char* kDraftPrefix = "t-";

// top is the checkout's folder, and decode requires it to start with '/'. head and tree are
// compared with HEAD and HEAD^{tree}, and a staged path outside writes means the change is not the
// merge's.
struct Record {
    std::string top, head, tree;
    std::set<std::string> writes;
};

// Every field, the last path included, ends in NUL, as decode requires. Paths come out in the
// set's sorted order, so {"b","a"} is encoded as the count 2, then a, then b.
std::string encode(const Record& r) {
    std::string out = std::string(kTag) + '\0' + r.top + '\0' + r.head + '\0' + r.tree + '\0' +
                      std::to_string(r.writes.size()) + '\0';
    for (const std::string& p : r.writes) out += p + '\0';
    return out;
}

// The count must equal the fields after the fifth exactly, so a cut-short file fails. For example,
// two writes give 7 fields, and 7 - 5 = 2.
bool decode(const std::string& text, Record& r) {
    if (text.empty() || text.back() != '\0') return false;
    const std::vector<std::string> f = ksutil::split(text.substr(0, text.size() - 1), '\0');
    if (f.size() < 5 || f[0] != kTag || f[1].empty() || f[1][0] != '/') return false;
    r.top = f[1];
    r.head = f[2];
    r.tree = f[3];
    char* end = nullptr;
    const unsigned long long n = std::strtoull(f[4].c_str(), &end, 10);
    if (!end || *end || n != f.size() - 5) return false;
    for (size_t i = 0; i < n; ++i) r.writes.insert(f[5 + i]);
    return true;
}

ksutil::OwnFolder journalFolder() { return ksutil::ownFolder(ksutil::Place::Data, {"merges"}); }

// The pid, milliseconds and a per-process counter keep names apart across programs and threads,
// and O_EXCL in begin still rejects any clash.
std::string uniqueName(const char* prefix) {
    static std::atomic<unsigned> counter{0};
    return prefix + std::to_string(::getpid()) + "-" + std::to_string(ksproc::detail::nowMs()) + "-" +
           std::to_string(counter++);
}

// Reads at offset out.size(), so the whole file is read whatever the descriptor's position. EINTR
// is retried, and a read of 0 ends it.
bool readAll(int fd, std::string& out) {
    out.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, off_t(out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, size_t(n));
    }
}

// Falls back to the path as given when realpath fails, for example when the path is missing.
std::string realFolder(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return path;
    std::string out(real);
    std::free(real);
    return out;
}

// Puts the checkout of a record back; false with why when it cannot now.
bool undo(const Record& r, std::string& why) {
    if (!ksutil::dirExists(r.top)) return true;  // gone, with whatever it held
    const ksproc::Options o = cleanupOptions();
    // An empty result means git could not name its folder for this checkout.
    const std::string lock = gitPath(r.top, "index.lock");
    if (lock.empty()) {
        why = "git could not read it";
        return false;
    }
    // The killed program's git may still run (a hook that takes its time).
    if (ksgit::gitAtWork({realFolder(r.top), realFolder(ksutil::dirName(lock))}, lock)) {
        why = "a git still works there";
        return false;
    }
    if (entryExists(lock)) {
        why = "git's index lock " + ksutil::validUtf8(lock) + " is there";
        return false;
    }
    // If HEAD has moved since the merge began, the record is treated as undone without touching
    // anything.
    const ksproc::Result head = ksgit::git(r.top, "rev-parse -q --verify HEAD", o);
    if (succeeded(head) && firstLine(head.out) == r.head) {
        const bool merging = entryExists(gitPath(r.top, "MERGE_HEAD"));
        const ksproc::Result staged = ksgit::git(r.top, "diff --cached --name-only -z --no-renames HEAD --", o);
        const ksproc::Result tree = ksgit::git(r.top, "rev-parse -q --verify HEAD^{tree}", o);
        if (!succeeded(staged) || !succeeded(tree)) {
            why = failureLine(succeeded(staged) ? tree : staged, false, "diff", kGitCleanupMs);
            return false;
        }
        bool ours = firstLine(tree.out) == r.tree;
        for (const std::string& p : pathSet(staged.out)) ours = ours && r.writes.count(p);
        // With no MERGE_HEAD and nothing staged, there is nothing of the merge's left to undo.
        if (ours && (merging || !staged.out.empty())) {
            // Both keep what the user had not staged.
            const std::string args = merging ? "merge --abort" : "reset -q --merge";
            const ksproc::Result undone = ksgit::git(r.top, args, o);
            if (!succeeded(undone)) {
                why = failureLine(undone, false, args, kGitCleanupMs);
                return false;
            }
        }
    }
    return true;
}

}  // namespace

bool MergeJournal::begin(const std::string& top, const std::string& head, const std::string& tree,
                         const std::set<std::string>& writes, std::string& error) {
    const ksutil::OwnFolder folder = journalFolder();
    if (!folder) {
        error = folder.error();
        return false;
    }
    // Duplicated so that the folder stays open for end after this OwnFolder goes.
    folder_.reset(::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0));
    Record r{top, head, tree, writes};
    const std::string text = encode(r);
    // A draft lost to a sweep is retried under a new name, up to eight times.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string draft = uniqueName(kDraftPrefix);
        ksproc::UniqueFd fd(::openat(folder_.get(), draft.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                     0600));
        if (!fd) {
            error = folder.path() + ": " + std::strerror(errno);
            return false;
        }
        struct stat st;
        // Taken by a sweep in the moment before the lock: another name.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) continue;
        const std::string name = uniqueName(kRecordPrefix);
        // The text is written and synced before the rename, so an "m-" name never holds partial
        // text.
        if (!ksproc::writeAll(fd.get(), text) || ::fsync(fd.get()) != 0 ||
            ::renameat(folder_.get(), draft.c_str(), folder_.get(), name.c_str()) != 0) {
            error = folder.path() + ": " + std::strerror(errno);
            ::unlinkat(folder_.get(), draft.c_str(), 0);
            return false;
        }
        ::fsync(folder_.get());
        // Keeping the descriptor keeps the flock, which tells a sweep that this merge is still
        // running.
        file_ = std::move(fd);
        name_ = name;
        return true;
    }
    error = folder.path() + ": no record could be made";
    return false;
}

// Does nothing when begin failed or end already ran. The record is unlinked before the lock is
// released.
void MergeJournal::end() {
    if (name_.empty()) return;
    ::unlinkat(folder_.get(), name_.c_str(), 0);
    name_.clear();
    file_.reset();
}

// An empty top sweeps every checkout's records, and done and failed may each be null.
void undoLeftoverMerges(const std::string& top, std::vector<std::string>* done, std::vector<std::string>* failed) {
    // Nothing was ever recorded: no folder is made for it here.
    const std::string path = ksutil::ownFolderPath(ksutil::Place::Data, {"merges"});
    if (path.empty() || !ksutil::dirExists(path)) return;
    const ksutil::OwnFolder folder = journalFolder();
    if (!folder) return;
    // Duplicated because closedir closes the descriptor it was given, while the folder's own
    // descriptor stays open.
    DIR* d = ::fdopendir(::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0));
    if (!d) return;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (ksutil::startsWith(name, kRecordPrefix) || ksutil::startsWith(name, kDraftPrefix)) names.push_back(name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
        ksproc::UniqueFd fd(::openat(folder.fd(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        // Only regular files owned by this user are touched.
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        // Held: its program still merges.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (ksutil::startsWith(name, kDraftPrefix)) {
            ::unlinkat(folder.fd(), name.c_str(), 0);  // its merge never began
            continue;
        }
        std::string text;
        Record r;
        // A record that cannot be read or decoded is removed without any undo.
        if (!readAll(fd.get(), text) || !decode(text, r)) {
            ::unlinkat(folder.fd(), name.c_str(), 0);
            continue;
        }
        if (!top.empty() && r.top != top) continue;
        std::string why;
        // When the undo fails, the record stays, so a later sweep tries it again.
        if (!undo(r, why)) {
            if (failed) failed->push_back(ksutil::validUtf8(r.top) + ": " + why);
            continue;
        }
        ::unlinkat(folder.fd(), name.c_str(), 0);
        if (done) done->push_back(r.top);
    }
}

}  // namespace ksdispatch
