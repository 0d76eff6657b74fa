/*
 * Decides whether a git lock file left behind by a git run that ended on a signal may be deleted,
 * by scanning /proc. removeLockOurGitLeft first checks how the run ended and that the lock is a
 * regular file. It then asks gitAtWork, again and again for up to kLockSettleMs, whether another
 * process holds the lock open or is a git working in the checkout or in the lock's folder. The
 * lock is unlinked only when no such process is found and the path still names the file first
 * seen.
 */
#include "stale_lock.h"

#include "util.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ksgit {

namespace {

// Pause between scans while waiting, so a 1000 ms settle window allows about 20 scans.
constexpr int kSettleStepMs = 50;

// The change time is compared as well, so a lock that was deleted and recreated on a reused inode
// number counts as a different file.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The short name of a process ("" once it is gone): world-readable, even
// for another account's process.
std::string commandName(const std::string& procDir) {
    std::string name;
    if (!ksutil::readFileRaw(procDir + "/comm", name)) return std::string();
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name;
}

enum class Look { No, Yes, Unknown };

// Whether the process holds the file open: Unknown when its descriptors
// cannot be looked at (another account's process).
Look holdsOpen(const std::string& procDir, const struct stat& file) {
    DIR* fds = ::opendir((procDir + "/fd").c_str());
    // Access refused means another account's process, so the answer is Unknown; any other failure,
    // such as the process having ended, counts as No.
    if (!fds) return errno == EACCES || errno == EPERM ? Look::Unknown : Look::No;
    Look found = Look::No;
    while (const dirent* e = ::readdir(fds)) {
        if (e->d_name[0] == '.') continue;
        struct stat st;
        // stat follows the fd link to the open file itself; device and inode then identify the
        // lock whatever path it was opened by.
        if (::stat((procDir + "/fd/" + e->d_name).c_str(), &st) == 0 && st.st_dev == file.st_dev &&
            st.st_ino == file.st_ino) {
            found = Look::Yes;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

// Whether the process works in one of the places.
Look worksIn(const std::string& procDir, const std::vector<std::string>& places) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink((procDir + "/cwd").c_str(), buf, sizeof buf - 1);
    if (n < 0) return errno == EACCES || errno == EPERM ? Look::Unknown : Look::No;
    const std::string cwd(buf, size_t(n));
    for (const std::string& place : places) {
        // Matches whole path components: with place /repo, cwd /repo/src matches but /repository
        // does not, and a place of / matches every cwd.
        if (cwd == place || ksutil::startsWith(cwd, place == "/" ? place : place + "/")) return Look::Yes;
    }
    return Look::No;
}

std::string realFolder(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    // realpath fails when the path does not exist; ksutil::canonical then supplies the folder
    // instead.
    if (!real) return ksutil::canonical(path);
    std::string out(real);
    std::free(real);
    return out;
}

}  // namespace

bool endedBySignal(const ksproc::Result& r) {
    // An exit code above 128 counts as a signal because shells report signal N as 128+N, for
    // example 137 for SIGKILL.
    return r.timedOut || r.interrupted || r.stoppedAtCap || r.stoppedByReader || (r.ok && r.exitCode > 128);
}

bool gitAtWork(const std::vector<std::string>& places, const std::string& lock) {
    struct stat file;
    const bool haveFile = ::stat(lock.c_str(), &file) == 0;
    DIR* proc = ::opendir("/proc");
    // With no /proc the scan cannot run, so it reports work in progress and the lock is kept.
    if (!proc) return true;  // nothing can be told
    const std::string self = std::to_string(::getpid());
    bool atWork = false;
    while (!atWork) {
        const dirent* e = ::readdir(proc);
        if (!e) break;
        const std::string pid = e->d_name;
        // Only all-digit entries are processes; our own pid is skipped so files we hold open never
        // count.
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
        const std::string dir = "/proc/" + pid;
        const std::string name = commandName(dir);
        if (name.empty()) continue;  // gone
        // Any command name beginning with "git" counts as git, for example git-remote-https.
        const bool git = ksutil::startsWith(name, "git");
        const Look holds = haveFile ? holdsOpen(dir, file) : Look::No;
        const Look works = git ? worksIn(dir, places) : Look::No;
        // A process that cannot be inspected counts as at work only when it is a git; an
        // unreadable process of another kind is ignored.
        atWork = holds == Look::Yes || works == Look::Yes ||
                 (git && (holds == Look::Unknown || works == Look::Unknown));
    }
    ::closedir(proc);
    return atWork;
}

bool removeLockOurGitLeft(const std::string& top, const std::string& lock, const ksproc::Result& run) {
    if (lock.empty() || !endedBySignal(run)) return false;
    struct stat first;
    if (::lstat(lock.c_str(), &first) != 0 || !S_ISREG(first.st_mode)) return false;
    // Both folders are resolved so they compare against /proc cwd links, which hold resolved
    // paths.
    const std::vector<std::string> places = {realFolder(top), realFolder(ksutil::dirName(lock))};
    const int64_t until = ksproc::detail::nowMs() + kLockSettleMs;
    for (;;) {
        const bool atWork = gitAtWork(places, lock);
        // Gone, or another file in its place: its holder was at work with it.
        struct stat now;
        if (::lstat(lock.c_str(), &now) != 0 || !sameFile(now, first)) return false;
        // True only when the unlink itself succeeds.
        if (!atWork) return ::unlink(lock.c_str()) == 0;
        // Once the settle time is used up with a git still at work, the lock is left in place.
        if (ksproc::detail::nowMs() >= until) return false;
        ksproc::detail::sleepMs(kSettleStepMs);
    }
}

}  // namespace ksgit
