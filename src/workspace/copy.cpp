// Copying workspace items: import from the local file system and duplicate.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <cstdint>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "door.h"
#include "proc.h"
#include "search.h"
#include "util.h"
#include "workspace.h"

namespace ksws {

namespace {

constexpr int kMaxCopyNumber = 999;
constexpr std::size_t kCopyChunk = 1 << 20;

// Something is at the path: a dangling symbolic link counts as taken, so a
// copy never writes through it to wherever it points.
bool taken(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// What stands at `path` (not following a link there) when a copy cannot
// make it: a named pipe, a socket, a device, worded as a save words it; ""
// for a file, a folder, a link or nothing.
std::string specialFileText(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
        return std::string();
    std::string what;
    return notAFile(path, what) ? what : "it is not a regular file";
}

// True when `folder` (a source that is a folder) is the destination or one of
// its ancestors, judged by device and inode along the destination's real
// path, so a symbolic link cannot hide it.
bool containsByIdentity(const struct stat& folder, const std::string& destAbs) {
    char* real = ::realpath(destAbs.c_str(), nullptr);
    if (!real) return false;
    std::string p = real;
    std::free(real);
    for (;;) {
        struct stat st;
        if (::stat(p.c_str(), &st) == 0 && st.st_dev == folder.st_dev && st.st_ino == folder.st_ino) return true;
        if (p == "/" || p.empty()) return false;
        p = ksutil::dirName(p);
    }
}

}  // namespace

std::string freeCopyName(const std::string& destFolder, const std::string& name, bool isFolder) {
    if (!taken(destFolder + "/" + name)) return name;
    std::string stem = name, ext;
    auto dot = name.rfind('.');
    if (!isFolder && dot != std::string::npos && dot != 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    for (int n = 1; n <= kMaxCopyNumber; ++n) {
        std::string candidate = stem + (n == 1 ? " - Copy" : " - Copy (" + std::to_string(n) + ")") + ext;
        if (!taken(destFolder + "/" + candidate)) return candidate;
    }
    return "";
}

namespace {

// One copy of one item: what it made, so that a copy that fails removes it
// again (and nothing else), and why it failed.
class CopyRun {
public:
    explicit CopyRun(const std::string& destFolder) : destFolder_(destFolder) {}

    // `top`: the item asked for, not one found inside a folder's copy.
    bool item(const std::string& from, const std::string& to, bool top = false);
    // Removes what this run made, newest first. A name whose item is no
    // longer the one made here (a save renamed the user's file over it) is
    // left, and so is a folder that holds anything it did not make.
    void undo();
    // ": <why>" for the reply, worded as a save's, or "" when there are no
    // words for it.
    std::string reason() const;

private:
    struct Made {
        std::string path;
        dev_t dev;
        ino_t ino;
        bool folder;
    };
    bool fail(int e, const std::string& at, const std::string& what = std::string()) {
        if (!err_ && what_.empty()) {
            err_ = e;
            at_ = at;
            what_ = what;
        }
        return false;
    }
    void record(const std::string& path, bool folder) {
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0) made_.push_back({path, st.st_dev, st.st_ino, folder});
    }
    bool file(const std::string& from, const std::string& to, const struct stat& source);

    std::string destFolder_;
    std::vector<Made> made_;
    int err_ = 0;
    std::string at_;
    std::string what_;  // what stands at the source when it is no file to copy
};

// Copies a regular file in pieces, so a large file never has to fit in
// memory, into a name that must be free: a file that appears there
// meanwhile is never written over.
bool CopyRun::file(const std::string& from, const std::string& to, const struct stat& source) {
    // Refused before anything is made when it cannot fit under the limit.
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<std::uint64_t>(source.st_size) > limit.rlim_cur)
        return fail(EFBIG, to);
    // Allocated before any descriptor is open, so a failure leaks none.
    std::unique_ptr<char[]> buf(new char[kCopyChunk]);
    ksproc::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!in) return fail(errno, from);
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return fail(errno, from);
    if (!S_ISREG(st.st_mode)) return fail(0, from);
    ksproc::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return fail(errno, to);
    record(to, false);
    for (;;) {
        ssize_t n = ::read(in.get(), buf.get(), kCopyChunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno, from);
        }
        if (n == 0) break;
        if (!ksproc::writeAll(out.get(), buf.get(), static_cast<std::size_t>(n))) return fail(errno, to);
    }
    ::fchmod(out.get(), st.st_mode & 07777);  // best effort: the text is what matters
    in.reset();
    if (::close(out.release()) != 0) return fail(errno, to);
    return true;
}

bool CopyRun::item(const std::string& from, const std::string& to, bool top) {
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return fail(errno, from);
    if (S_ISLNK(st.st_mode)) {
        std::string target;
        if (!ksutil::readLink(from, target) || target.empty()) return fail(0, from);
        // symlink(2) never replaces a name.
        if (::symlink(target.c_str(), to.c_str()) != 0) return fail(errno, to);
        record(to, false);
        return true;
    }
    if (S_ISDIR(st.st_mode)) {
        const mode_t mode = st.st_mode & 07777;
        // A folder without owner rights (a read-only checkout, a module
        // cache) could not be filled: create it open to us, set its own
        // bits once its entries are in.
        const bool reopen = (mode & S_IRWXU) != S_IRWXU;
        // A folder that exists already is someone else's: never filled.
        if (::mkdir(to.c_str(), reopen ? (mode | S_IRWXU) : mode) != 0) return fail(errno, to);
        record(to, true);
        DIR* dir = ::opendir(from.c_str());
        if (!dir) return fail(errno, from);
        bool ok = true;
        while (struct dirent* ent = ::readdir(dir)) {
            const char* n = ent->d_name;
            if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
            if (!item(from + "/" + n, to + "/" + n)) {
                ok = false;
                break;
            }
        }
        ::closedir(dir);
        if (ok && reopen) ::chmod(to.c_str(), mode);
        return ok;
    }
    if (S_ISREG(st.st_mode)) return file(from, to, st);
    // Pipes, sockets and devices are skipped inside a folder: read as files
    // they can block or never end. Asked for by itself, one is refused: a
    // copy that skipped it would make nothing and say it made it.
    if (top) return fail(0, from, specialFileText(from));
    return true;
}

void CopyRun::undo() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
        struct stat st;
        if (::lstat(it->path.c_str(), &st) != 0 || st.st_dev != it->dev || st.st_ino != it->ino) continue;
        if (it->folder)
            ::rmdir(it->path.c_str());  // fails, and keeps it, when something else is inside
        else
            ::unlink(it->path.c_str());
    }
    made_.clear();
}

std::string CopyRun::reason() const {
    if (!what_.empty()) return ": " + what_;
    if (err_ == EEXIST) {
        const std::string shown = ksutil::startsWith(at_, destFolder_ + "/") ? at_.substr(destFolder_.size() + 1) : at_;
        return ": " + shown + " already exists";
    }
    return err_ ? ": " + failureCause(err_) : std::string();
}

}  // namespace

bool copyTree(const std::string& from, const std::string& to, std::string* reason) {
    CopyRun run(ksutil::dirName(to));
    if (run.item(from, to, true)) return true;
    run.undo();
    if (reason) *reason = run.reason();
    return false;
}

bool shellCopy(const std::vector<std::string>& sources, const std::string& destFolder, std::string& error) {
    for (const auto& source : sources) {
        struct stat st;
        const bool isFolder = ::stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        const std::string name = ksutil::baseName(source);
        // The name is taken again once the door lets the copy in: a merge
        // it waited for may have written that name meanwhile.
        std::unique_ptr<kscheckout::DoorPass> pass;
        std::string target;
        for (int tries = 0; tries < 3 && (!pass || taken(destFolder + "/" + target)); ++tries) {
            pass.reset();
            target = freeCopyName(destFolder, name, isFolder);
            if (target.empty()) break;
            pass.reset(new kscheckout::DoorPass({destFolder + "/" + target}));
            if (!pass->allowed()) {
                error = pass->refusal();
                return false;
            }
        }
        std::string reason;
        if (target.empty() || !copyTree(source, destFolder + "/" + target, &reason)) {
            error = "could not copy " + name + reason;
            return false;
        }
    }
    return true;
}

bool Workspace::copyInto(const std::vector<std::string>& sources, const std::string& dest,
                         std::string& error) const {
    const Workspace& ws = *this;
    // Nothing lands where the root's folder was, nor on the disk below a
    // drive unmounted from it.
    if (!sources.empty()) {
        error = ws.rootRefusal(dest, "could not copy " + ksutil::baseName(sources.front()));
        if (!error.empty()) return false;
    }
    std::string destAbs;
    struct stat dst;
    if (!ws.resolveInside(dest, destAbs, error) || ::stat(destAbs.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) {
        // A name that is not UTF-8 keeps its own reason.
        if (error.empty() || error == kOutsideWorkspace) error = "the destination is not a folder in the workspace";
        return false;
    }
    std::vector<std::string> list;
    for (const auto& source : sources) {
        std::string c = ksutil::canonical(source);
        // A listing shows a name that is not UTF-8 with U+FFFD in its place:
        // that text stands for another item, or none, as a workspace path
        // would. Refused before anything is copied.
        const std::string shadowed = c.empty() || c[0] != '/' ? std::string() : ksutil::nameNotUtf8On("/", c);
        if (!shadowed.empty()) {
            error = ksutil::nameNotUtf8Refusal(shadowed);
            return false;
        }
        struct stat st;
        if (::stat(c.c_str(), &st) != 0) continue;
        bool inside = destAbs == c || ksutil::startsWith(destAbs, c + "/");
        // A source that is itself a link is copied as a link, never walked;
        // only a real folder can be walked into its own copy.
        struct stat lst;
        if (!inside && ::lstat(c.c_str(), &lst) == 0 && S_ISDIR(lst.st_mode)) inside = containsByIdentity(st, destAbs);
        if (inside) {
            error = "a folder cannot be copied into itself";
            return false;
        }
        // Refused before anything is copied, as copyTree would refuse it.
        const std::string what = specialFileText(c);
        if (!what.empty()) {
            error = "could not copy " + ksutil::baseName(c) + ": " + what;
            return false;
        }
        list.push_back(std::move(c));
    }
    if (list.empty()) {
        error = "nothing to copy";
        return false;
    }
    return shellCopy(list, destAbs, error);
}

bool Workspace::duplicatePath(const std::string& path, std::string& error) const {
    const Workspace& ws = *this;
    std::string abs;
    if (!ws.resolveInside(path, abs, error)) return false;
    // A root's copy would land beside it, outside every root.
    for (const auto& root : ws.config.roots) {
        if (ksutil::canonical(root.path) == abs) {
            error = "refusing to copy a workspace root";
            return false;
        }
    }
    return shellCopy({abs}, ksutil::dirName(abs), error);
}

}  // namespace ksws
