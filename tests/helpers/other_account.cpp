/*
 * Runs programs, and a background watcher, under a fixed uid and gid with no supplementary groups,
 * each in a forked child that drops root's identity before acting. runAsOtherAccount sends the
 * child's stdout and stderr into pipes and execs with a small fixed environment; the parent drains
 * both pipes with poll until end of file or the deadline, then reaps the child or kills it.
 * FolderSwapper forks a child that runs swapLoop, which watches one folder with inotify and
 * replaces each folder someone else creates there. The two sides talk over two pipes: closing the
 * control pipe ends the child, and the report pipe carries "r" once it watches, then one "s" per
 * swap.
 */
#include "other_account.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kstest {

// Changing uid and gid needs root, and only the effective uid is checked here.
bool canActAsOtherAccount() { return geteuid() == 0; }

OtherRun runAsOtherAccount(const std::vector<std::string>& argv, int timeoutMs) {
    OtherRun result;
    if (argv.empty() || !canActAsOtherAccount()) return result;
    int out[2], err[2];
    // Both pipes are close-on-exec; dup2 in the child makes a new descriptor 1 and 2 without that
    // flag, so only those two survive exec.
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]); close(out[1]);
        return result;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A fixed environment, so the run inherits none of this process's HOME, PATH or locale.
    const char* env[] = {"HOME=/nonexistent", "PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C.UTF-8", nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here: the test may run threads.
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Groups go first and the gid before the uid, because once setuid gives up root, setgroups
        // and setgid would fail. Exit 126 marks an identity or chdir failure, 127 a failed exec.
        if (setgroups(0, nullptr) != 0 || setgid(kOtherGid) != 0 || setuid(kOtherUid) != 0) _exit(126);
        if (chdir("/") != 0) _exit(126);
        execvpe(args[0], args.data(), const_cast<char* const*>(env));
        _exit(127);
    }
    // The parent closes its write ends so that reads see end of file once the child's copies
    // close; otherwise the loop would only end at the deadline.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]); close(err[0]);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        // The time left is recomputed on each pass, so all the polls together stay within
        // timeoutMs.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        // A poll timeout or an interrupted poll goes back to the deadline check.
        if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                // Output past 1 MiB is still read but dropped, so the child never blocks on a full
                // pipe. The size is checked before appending, so a string may pass 1 MiB by up to
                // one 64 KiB read.
                if (sinks[i]->size() < (1u << 20)) sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    // waitpid is polled rather than blocking, so a child that closed its output but keeps running
    // is still killed at the deadline; status then stays -1.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child ended by a signal also gives -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

namespace {

// Copies `text` after `out` up to `end`; the end of what was written.
char* append(char* out, char* end, const char* text) {
    while (*text && out + 1 < end) *out++ = *text++;
    *out = 0;
    // At most end - out - 1 bytes are written and the text is always terminated. The pointer to
    // the terminator is returned so that calls chain.
    return out;
}

// The child of FolderSwapper, as the other account: system calls only.
[[noreturn]] void swapLoop(const char* folder, const char* linkTo, int control, int report) {
    // Identity is dropped before anything is opened, so the folder must be reachable by the other
    // account. Exits 2 to 5 mark the failing step; the parent sees each of them only as a missing
    // "r".
    if (setgroups(0, nullptr) != 0 || setgid(kOtherGid) != 0 || setuid(kOtherUid) != 0) _exit(2);
    const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int watch = inotify_init1(IN_CLOEXEC);
    // Only IN_CREATE is watched, so an entry renamed into the folder raises no event.
    if (dir < 0 || watch < 0 || inotify_add_watch(watch, folder, IN_CREATE) < 0) _exit(3);
    // "r" is sent only once the watch is active, so any folder made after the constructor returns
    // is seen.
    if (write(report, "r", 1) != 1) _exit(4);
    alignas(inotify_event) char events[8192];
    unsigned moved = 0;
    for (;;) {
        pollfd p[2] = {{watch, POLLIN, 0}, {control, POLLIN, 0}};
        // The control pipe becomes readable (end of file) when the parent closes its end.
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents) _exit(0);
        const ssize_t n = read(watch, events, sizeof events);
        // One read may hold several events; each is a header followed by e->len bytes of name.
        for (ssize_t at = 0; n > 0 && at < n;) {
            const inotify_event* e = reinterpret_cast<const inotify_event*>(events + at);
            at += ssize_t(sizeof(inotify_event) + e->len);
            // A folder made there (what it renames away is no new one), and not its own.
            struct stat st;
            // Entries that are gone or are not folders are skipped, and so are its own folders
            // (owner kOtherUid). The folder it makes in place of another raises IN_CREATE too, and
            // this check keeps it from swapping that one.
            if (e->len == 0 || fstatat(dir, e->name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(st.st_mode) || st.st_uid == kOtherUid)
                continue;
            // "moved-N", N counting its swaps.
            char digits[16], away[32];
            // The digits are built backwards from the end of the buffer: moved = 12 leaves "12" at
            // digits + 13, giving "moved-12".
            unsigned k = ++moved, d = sizeof digits - 1;
            digits[d] = 0;
            do digits[--d] = char('0' + k % 10);
            while ((k /= 10) && d > 0);
            append(append(away, away + sizeof away, "moved-"), away + sizeof away, digits + d);
            // When the rename fails, for example because the creator already removed the entry,
            // nothing is reported.
            if (renameat(dir, e->name, dir, away) != 0) continue;
            // fchmodat follows mkdirat because the umask may clear bits of 0777.
            const bool put = *linkTo ? symlinkat(linkTo, dir, e->name) == 0
                                     : mkdirat(dir, e->name, 0777) == 0 && fchmodat(dir, e->name, 0777, 0) == 0;
            // "s" is written only once the replacement is in place.
            if (put && write(report, "s", 1) != 1) _exit(5);
        }
    }
}

}  // namespace

// Without root the swapper stays not ready, and the destructor has nothing to do.
FolderSwapper::FolderSwapper(const std::string& folder, const std::string& linkTo) {
    if (!canActAsOtherAccount()) return;
    int ctl[2], rep[2];
    if (pipe2(ctl, O_CLOEXEC) != 0) return;
    if (pipe2(rep, O_CLOEXEC) != 0) {
        close(ctl[0]);
        close(ctl[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        close(ctl[1]);
        close(rep[0]);
        swapLoop(folder.c_str(), linkTo.c_str(), ctl[0], rep[1]);
    }
    close(ctl[0]);
    close(rep[1]);
    control_ = ctl[1];
    reports_ = rep[0];
    char first = 0;
    // Blocks until the child reports. If the child exits first, the read gets end of file, because
    // the parent closed its own write end, and ready_ stays false.
    ready_ = pid_ > 0 && read(reports_, &first, 1) == 1 && first == 'r';
}

// Drains the pipe without blocking and counts each byte as one swap; the constructor already
// consumed the "r".
int FolderSwapper::swaps() {
    char buf[64];
    for (;;) {
        pollfd p{reports_, POLLIN, 0};
        if (reports_ < 0 || poll(&p, 1, 0) <= 0) break;
        const ssize_t n = read(reports_, buf, sizeof buf);
        if (n <= 0) break;
        swaps_ += int(n);
    }
    return swaps_;
}

// Closing the control pipe first makes the child's poll return and the child exit, so waitpid does
// not hang.
FolderSwapper::~FolderSwapper() {
    if (control_ >= 0) close(control_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    if (reports_ >= 0) close(reports_);
}

}  // namespace kstest
