/*
 * Shared helpers for the steps of a checkout write: reading a git run's outcome, its paths and
 * git-folder paths, and keeping record files of writes in progress. A record is written under a
 * draft name, locked with flock, synced and only then renamed (keepRecordFile). A later sweep
 * lists records by prefix (recordNames), opens only regular, unlocked files owned by the effective
 * user (unheldRecord), and through walkRecords judges each at once or defers it until its checkout
 * is held. The lock, held for as long as the writer keeps the file open, is what sets a living
 * program's record apart from a leftover.
 */
#include "steps.h"

#include <memory>

#include "git.h"
#include "util.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kscheckout {

bool succeeded(const ksproc::Result& r) { return r.ok && r.exitCode == 0; }

bool entryExists(const std::string& path) {
    struct stat st;
    // An empty path is refused before lstat is called; lstat does not follow links, so a dangling
    // link still counts as existing.
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

ksproc::Options cleanupOptions() {
    ksproc::Options o = ksgit::messageOptions(kCleanupMs);
    o.cleanup = true;
    return o;
}

std::set<std::string> pathSet(const std::string& output) {
    std::set<std::string> paths;
    for (const std::string& p : ksutil::split(output, '\0'))
        if (!p.empty()) paths.insert(p);
    return paths;
}

std::string someNames(const std::vector<std::string>& paths) {
    constexpr size_t kShown = ksgit::kConflictNamesShown;
    std::string text;
    for (size_t i = 0; i < paths.size() && i < kShown; ++i) text += (i ? ", " : "") + ksutil::validUtf8(paths[i]);
    if (paths.size() > kShown) text += " and " + std::to_string(paths.size() - kShown) + " more";
    return text;
}

std::string gitPath(const std::string& top, const std::string& name) {
    // Run with cleanupOptions, so the query still completes while the program shuts down.
    const ksproc::Result r = ksgit::git(top, "rev-parse --git-path " + ksproc::quote(name), cleanupOptions());
    const std::string path = succeeded(r) ? ksgit::firstLine(r.out) : std::string();
    // A relative answer is joined to top, e.g. ".git/x" becomes top + "/.git/x"; an absolute one
    // is returned as is.
    if (path.empty() || path[0] == '/') return path;
    return top + "/" + path;
}

std::string pathKey(const std::string& path) {
    struct stat st;
    // Unlike entryExists this uses stat, so links are followed and two paths to one file get the
    // same key.
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::string();
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

bool readWhole(int fd, std::string& out) {
    out.clear();
    char buf[65536];
    for (;;) {
        // pread at offset out.size() reads from the file's start whatever the descriptor's
        // position, and leaves that position unchanged; EINTR retries the same offset.
        const ssize_t n = ::pread(fd, buf, sizeof buf, off_t(out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, size_t(n));
    }
}

namespace {

std::string recordName(const char* prefix) {
    // The counter separates names made by one process within the same millisecond; pid and time
    // separate processes.
    static std::atomic<unsigned> counter{0};
    return prefix + std::to_string(::getpid()) + "-" + std::to_string(ksproc::detail::nowMs()) + "-" +
           std::to_string(counter++);
}

}  // namespace

bool keepRecordFile(const ksutil::OwnFolder& folder, const char* draftPrefix, const char* prefix,
                    const std::string& text, ksproc::UniqueFd& folderFd, ksproc::UniqueFd& file, std::string& name,
                    std::string& error) {
    // Duplicated so folderFd owns its own descriptor for the record's later removal, apart from
    // folder's lifetime.
    folderFd.reset(::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0));
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string draft = recordName(draftPrefix);
        ksproc::UniqueFd fd(
            ::openat(folderFd.get(), draft.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            error = folder.path() + ": " + std::strerror(errno);
            return false;
        }
        struct stat st;
        // Taken by a sweep in the moment before the lock: another name.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) continue;
        const std::string named = recordName(prefix);
        // The text is written and synced before the rename, so a file under the final name is
        // always complete; on failure the draft is unlinked.
        if (!ksproc::writeAll(fd.get(), text) || ::fsync(fd.get()) != 0 ||
            ::renameat(folderFd.get(), draft.c_str(), folderFd.get(), named.c_str()) != 0) {
            error = folder.path() + ": " + std::strerror(errno);
            ::unlinkat(folderFd.get(), draft.c_str(), 0);
            return false;
        }
        ::fsync(folderFd.get());
        // The lock lasts as long as this descriptor stays open.
        file = std::move(fd);
        name = named;
        return true;
    }
    error = folder.path() + ": no record could be made";
    return false;
}

std::vector<std::string> recordNames(const ksutil::OwnFolder& folder, const char* prefix, const char* draftPrefix) {
    std::vector<std::string> names;
    // fdopendir takes over the duplicate and closedir closes it, so folder's own descriptor stays
    // open.
    DIR* d = folder ? ::fdopendir(::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0)) : nullptr;
    if (!d) return names;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (ksutil::startsWith(name, prefix) || ksutil::startsWith(name, draftPrefix)) names.push_back(name);
    }
    ::closedir(d);
    return names;
}

ksproc::UniqueFd unheldRecord(const ksutil::OwnFolder& folder, const std::string& name) {
    ksproc::UniqueFd fd(::openat(folder.fd(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    // A failed non-blocking flock means a living program holds the record.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return ksproc::UniqueFd();
    return fd;
}

std::vector<Leftover> walkRecords(ksutil::OwnFolder owned, const char* prefix, const char* draftPrefix,
                                  const Settling& how, const JudgeRecord& judge, const RecordTop& topOf) {
    std::vector<Leftover> found;
    if (!owned) return found;
    // Shared with the judgings handed on, which may outlive this walk.
    const auto folder = std::make_shared<ksutil::OwnFolder>(std::move(owned));
    for (const std::string& name : recordNames(*folder, prefix, draftPrefix)) {
        // Deferred judgings get their own empty list, so what they find reaches only tell and
        // never the returned vector.
        if (!how.each) {
            judge(*folder, name, how.found, found);
            continue;
        }
        const std::function<void(const Leftover&)> tell = how.found;
        how.each(topOf(*folder, name), [folder, name, judge, tell] {
            std::vector<Leftover> none;
            judge(*folder, name, tell, none);
        });
    }
    return found;
}

}  // namespace kscheckout
