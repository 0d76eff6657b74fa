/*
 * Records, before a git write into a checkout, what each path it may touch holds (file bytes as a
 * blob id, link target, folder, mode, owner, attributes and lstat times), and afterwards puts back
 * the paths the write changed. read, or look followed by readTracked, fills before_ and stores
 * each file's bytes in the object store through keepTexts, so that putBack can fetch them again
 * with cat-file. untouched compares a path's lstat with the recorded one, so only paths changed
 * since the reading are rewritten. listUserChanges and then readUserChanges add the user's other
 * changes to own_, which putBack restores the same way. listMarks and findOverlooked find
 * index-marked files whose bytes differ from the index, and keepInStash saves chosen paths'
 * recorded bytes as a stash entry.
 */
#include "files_before.h"

#include "git.h"
#include "own_folder.h"
#include "util.h"
#include "workspace.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace kscheckout {

// Past this many paths, a listing is read whole rather than for the named
// paths (see listInBatches).
constexpr size_t kNamedPathsMax = 64;
// What a whole listing may print: only the records of the paths asked for
// are kept, so this bounds the time git takes, not memory.
constexpr size_t kWholeListingCap = size_t(4) << 30;

// Takes the path from a listing record "<fields> TAB <path>"; a record without a tab gives "",
// which matches no asked path.
std::string pathAfterTab(const std::string& record) {
    const size_t tab = record.find('\t');
    return tab == std::string::npos ? std::string() : record.substr(tab + 1);
}

// Runs command for the given paths and hands each record to onRecord. With pathOf and more than
// kNamedPathsMax paths, the command runs once over the whole checkout and only records whose
// pathOf is asked for are passed on; otherwise the paths go as literal pathspecs in batches. An
// empty set runs nothing and succeeds; the first failing run fails it with git's failure line.
bool listInBatches(const std::string& top, const std::string& command, const std::set<std::string>& paths,
                   const std::function<void(const std::string&)>& onRecord, std::string& error,
                   const std::function<std::string(const std::string&)>& pathOf) {
    if (paths.empty()) return true;
    const bool whole = pathOf && paths.size() > kNamedPathsMax;
    // One reader serves every batch: records end at NUL, and a record cut at kStatusRecordCap is
    // dropped rather than passed on in part.
    ksgit::RecordReader reader('\0', ksgit::kStatusRecordCap, [&](std::string_view record, bool cut) {
        if (cut) return;
        const std::string text(record);
        if (!whole || paths.count(pathOf(text))) onRecord(text);
    });
    // A batch grows while the command line is under this bound, so the path that crosses it is
    // still added. Example: with paths that add 1000 bytes each to a 20-byte command, after 32
    // paths the line is 32020 bytes, the 33rd brings it to 33020, and the batch ends there.
    constexpr size_t kBatchBytes = 32768;
    for (auto it = paths.begin(); it != paths.end();) {
        std::string list = command;
        // A whole listing ends the loop after a single run.
        if (whole) {
            it = paths.end();
        } else {
            list += " --";
            for (; it != paths.end() && list.size() < kBatchBytes; ++it) list += " " + ksgit::literalPath(*it);
        }
        // A whole listing may print up to kWholeListingCap, since most of its records are dropped;
        // named batches keep git's usual status cap.
        const ksproc::Result listed =
            ksgit::git(top, list, reader.feeding(kLongMs, whole ? kWholeListingCap : ksgit::kStatusOutputCap));
        // Ends this run's records before the next batch feeds the same reader.
        reader.finish();
        if (!succeeded(listed)) {
            error = ksgit::failureLine(listed, false, command, kLongMs);
            return false;
        }
    }
    return true;
}

namespace {

// A path for a list read by git line by line (hash-object --stdin-paths):
// in quotes, with the bytes git unquotes escaped, so that any name is read
// back as itself.
std::string quotedLine(const std::string& path) {
    std::string out = "\"";
    for (const unsigned char c : path) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7f) {
            // Control bytes go as three octal digits. Example: a newline (0x0a) becomes \012, so
            // "a", newline, "b" is written as "a\012b" in quotes, then LF; bytes of 0x80 and above
            // pass unchanged.
            const char octal[] = {'\\', char('0' + (c >> 6)), char('0' + ((c >> 3) & 7)), char('0' + (c & 7)), 0};
            out += octal;
        } else {
            out += char(c);
        }
    }
    return out + "\"\n";
}

}  // namespace

// Lists, sorted and without repeats, every path whose blob or mode differs between the trees from
// and to; with --no-renames a renamed file shows as both its old and its new path.
bool treeDifference(const std::string& top, const std::string& from, const std::string& to,
                    std::vector<std::string>& paths, std::string& error) {
    const std::string args = "diff-tree -r -z --no-renames --name-only " + ksproc::quote(from) + " " + ksproc::quote(to);
    const ksproc::Result r = ksgit::git(top, args, kLongMs);
    if (!succeeded(r)) {
        error = ksgit::failureLine(r, false, args, kLongMs);
        return false;
    }
    const std::set<std::string> found = pathSet(r.out);
    paths.assign(found.begin(), found.end());
    return true;
}

// Reads the state of every path (relative to top) into before_, stores each file's bytes as a
// blob, and finds index-marked files whose bytes the index would overlook. head maps a path to
// HEAD's state for it in the same form, and matching entries are marked asHead. Fails on the first
// path, git run or listing that fails.
bool FilesBefore::read(const std::string& top, const std::set<std::string>& paths,
                       const std::map<std::string, std::string>& head, std::string& error) {
    top_ = top;
    // The index's marks are listed beside the reading of the files.
    Marks marked;
    std::string unlisted;
    bool listed = false;
    // listMarks runs alongside stateOf and finishRead; marked, unlisted and listed are only read
    // after join.
    ksproc::Beside marks([&] { listed = listMarks(paths, marked, unlisted); });
    if (!stateOf(paths, ksgit::messageOptions(kLongMs), before_, error)) return false;
    // A file whose bytes are HEAD's blob of it needs no copy.
    for (auto& entry : before_) {
        const auto it = head.find(entry.first);
        entry.second.asHead = it != head.end() && entry.second.state == it->second;
    }
    // finishRead stores the bytes of every file not marked asHead, so it must follow the marking
    // above.
    if (!finishRead(paths, error)) return false;
    marks.join();
    if (!listed) {
        error = unlisted;
        return false;
    }
    // The marks are compared with the files only once their listing succeeded.
    return findOverlooked(marked, error);
}

// Fills e from lstat of top_/p, without following a link. state is "-" for nothing there, "d" for
// a folder, "" or "x" for a regular file (stateOf or readTracked later put "f<id>" before it), "l"
// for a link (linkIds adds its id), and "?" for anything else. Device, inode, size, full mode and
// both times are kept for untouched; owner, group and attributes only for regular files.
bool FilesBefore::lookAt(const std::string& p, Entry& e, std::string& error) const {
    const std::string path = top_ + "/" + p;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        // ENOTDIR means a folder above the path is now something else, so the path is absent too;
        // any other failure stops the reading.
        if (errno != ENOENT && errno != ENOTDIR) {
            error = ksutil::validUtf8(p) + ": " + std::strerror(errno);
            return false;
        }
        e.state = "-";
        return true;
    }
    e.seen = true;
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    e.size = st.st_size;
    e.fullMode = st.st_mode;
    e.mtime = st.st_mtim;
    e.ctime = st.st_ctim;
    if (S_ISDIR(st.st_mode)) {
        e.state = "d";
        e.mode = st.st_mode & 07777;
    } else if (S_ISREG(st.st_mode)) {
        e.state = (st.st_mode & S_IXUSR) ? "x" : "";  // completed with the id
        e.mode = st.st_mode & 07777;
        e.uid = st.st_uid;
        e.gid = st.st_gid;
        e.attrsKnown = ksws::readAttributes(path, e.attrs);
    } else if (S_ISLNK(st.st_mode)) {
        std::vector<char> target(size_t(st.st_size) + 1);
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) {
            error = ksutil::validUtf8(p) + ": " + std::strerror(errno);
            return false;
        }
        // readlink adds no NUL; exactly n bytes are taken as the target.
        e.target.assign(target.data(), size_t(n));
        e.state = "l";  // completed with the id
    } else {
        // Sockets, pipes and devices get "?", which no later step hashes or puts back.
        e.state = "?";
    }
    return true;
}

// Fills before_ with lstat facts only, no ids; readTracked then completes files and links. Every
// entry is made in before_ before a thread starts, so the workers only write into entries that
// already exist and the map itself is not changed while they run.
bool FilesBefore::look(const std::string& top, const std::set<std::string>& paths, std::string& error) {
    top_ = top;
    std::vector<std::pair<const std::string*, Entry*>> all;
    all.reserve(paths.size());
    for (const std::string& p : paths) all.emplace_back(&p, &before_[p]);
    // Several at once: each is a few calls into the file system.
    const size_t workers = all.size() < 2048 ? 1 : 4;
    std::vector<std::string> errors(workers);
    auto part = [&](size_t w) {
        for (size_t i = w; i < all.size() && errors[w].empty(); i += workers) lookAt(*all[i].first, *all[i].second, errors[w]);
    };
    std::vector<std::thread> threads;
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(part, w);
    part(0);
    for (std::thread& t : threads) t.join();
    // Each worker stops at its own first error; the error of the lowest-numbered worker that had
    // one is reported.
    for (const std::string& e : errors)
        if (!e.empty()) {
            error = e;
            return false;
        }
    return true;
}

// Completes the states look left unfinished. A regular file that HEAD holds as a file, whose size
// equals sizes' entry for HEAD's blob and whose executable bit matches HEAD's, takes HEAD's id
// without hashing; paths in changed are always hashed. Links get ids from linkIds, the other files
// from one hash-object run without filters, and finishRead then stores bytes and folders.
bool FilesBefore::readTracked(const std::set<std::string>& paths, const std::map<std::string, std::string>& head,
                              const std::map<std::string, uint64_t>& sizes, std::string& error,
                              const std::set<std::string>& changed) {
    std::vector<std::string> files, links;
    std::string list;
    for (auto& entry : before_) {
        Entry& e = entry.second;
        if (e.state == "l") {
            links.push_back(entry.first);
            continue;
        }
        if (!(e.state.empty() || e.state == "x")) continue;
        // A path in changed is treated as if HEAD had none, so its bytes are read.
        const auto it = changed.count(entry.first) ? head.end() : head.find(entry.first);
        if (it != head.end() && !it->second.empty() && it->second[0] == 'f') {
            const std::string& id = it->second;
            const bool executable = id.back() == 'x';
            // HEAD's state is "f<id>" with "x" at the end for an executable, and sizes is keyed by
            // the bare id: "fab12x" and "fab12" both look up "ab12".
            const auto size = sizes.find(executable ? id.substr(1, id.size() - 2) : id.substr(1));
            if (size != sizes.end() && uint64_t(e.size) == size->second && executable == (e.state == "x")) {
                e.state = id;
                e.asHead = true;
                continue;
            }
        }
        // Each hashed file's place in files matches its line in list, so the returned ids line up
        // by index.
        files.push_back(entry.first);
        list += quotedLine(entry.first);
    }
    const ksproc::Options options = ksgit::messageOptions(kLongMs);
    if (!links.empty() && !linkIds(before_, links, options, error)) return false;
    if (!files.empty()) {
        ksproc::Options hashing = options;
        hashing.input = list;
        hashing.out = {ksgit::kGitOutputCap, ksproc::OverCap::Stop};
        const ksproc::Result r = ksgit::git(top_, "hash-object --no-filters --stdin-paths", hashing);
        const std::vector<std::string> ids = ksgit::splitLines(r.out);
        // A count unlike files' means ids cannot be matched to paths, so the whole reading fails.
        if (!succeeded(r) || ids.size() != files.size()) {
            error = ksgit::failureLine(r, false, "hash-object", options.timeoutMs);
            return false;
        }
        for (size_t i = 0; i < files.size(); ++i) {
            Entry& e = before_[files[i]];
            // The interim "" or "x" becomes a suffix: "f<id>" or "f<id>x".
            e.state = "f" + ids[i] + e.state;
        }
    }
    // Run over every entry: a hashed file can still equal HEAD's state, and entries the size check
    // already set stay asHead.
    for (auto& entry : before_) {
        const auto it = head.find(entry.first);
        entry.second.asHead = entry.second.asHead || (it != head.end() && entry.second.state == it->second);
    }
    return finishRead(paths, error);
}

// Notes the folders git would make (made_) and the modes of every folder above paths (folders_),
// then stores each file's bytes; it runs once every state is complete, since keepTexts reads the
// "f" ids.
bool FilesBefore::finishRead(const std::set<std::string>& paths, std::string& error) {
    // The folders that git makes for what it adds: from the first part of
    // a new path that is not a folder now.
    for (const auto& entry : before_) {
        if (entry.second.state != "-") continue;
        // Example: a new path "a/b/c" where "a" is a folder and "a/b" is absent puts "a/b" into
        // made_ and skips "a".
        for (size_t end = entry.first.find('/'); end != std::string::npos; end = entry.first.find('/', end + 1)) {
            const std::string prefix = entry.first.substr(0, end);
            struct stat st;
            if (::lstat((top_ + "/" + prefix).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            made_.insert(prefix);
        }
    }
    readFolders(paths);
    return keepTexts(before_, error);
}

// True when path looks as it did when read: absent then and absent now, or present with the same
// device, inode, size, full mode and both times to the nanosecond. A chmod or chown changes ctime,
// so it counts as touched too.
bool FilesBefore::untouched(const std::string& path, const Entry& was) const {
    struct stat st;
    // A path that was there and cannot be read now is touched; one that was absent is untouched
    // only if lstat still says it does not exist.
    if (::lstat((top_ + "/" + path).c_str(), &st) != 0) return !was.seen && (errno == ENOENT || errno == ENOTDIR);
    return was.seen && st.st_dev == was.dev && st.st_ino == was.ino && st.st_size == was.size &&
           st.st_mode == was.fullMode && st.st_mtim.tv_sec == was.mtime.tv_sec &&
           st.st_mtim.tv_nsec == was.mtime.tv_nsec && st.st_ctim.tv_sec == was.ctime.tv_sec &&
           st.st_ctim.tv_nsec == was.ctime.tv_nsec;
}

// The paths of entries that untouched says have changed since the reading.
std::set<std::string> FilesBefore::touched(const std::map<std::string, Entry>& entries) const {
    std::set<std::string> paths;
    for (const auto& entry : entries)
        if (!untouched(entry.first, entry.second)) paths.insert(entry.first);
    return paths;
}

// Records, for every folder above each path, its permission bits now, or 0 when no folder is
// there; putBack restores the nonzero ones and leaves the 0s alone.
void FilesBefore::readFolders(const std::set<std::string>& paths) {
    for (const std::string& path : paths) {
        for (size_t end = path.rfind('/'); end != std::string::npos && end > 0; end = path.rfind('/', end - 1)) {
            const std::string folder = path.substr(0, end);
            if (folders_.count(folder)) break;  // and every folder above it
            struct stat st;
            if (::lstat((top_ + "/" + folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                folders_[folder] = st.st_mode & 07777;
            else
                folders_[folder] = 0;  // none there now: git makes it (made_)
        }
    }
}

// Puts into paths each path git diff reports as differing between the files and the index, less
// those in writes; readUserChanges then records them.
bool FilesBefore::listUserChanges(const std::string& top, const std::set<std::string>& writes,
                                  std::vector<std::string>& paths, std::string& error) {
    // The user's own changes elsewhere: a git that fails while it puts
    // its merge back (a full disk) may lose them, which no index tells.
    const ksproc::Result own = ksgit::git(top, "diff --name-only -z --no-renames --", kLongMs);
    if (!succeeded(own)) {
        error = ksgit::failureLine(own, false, "diff", kLongMs);
        return false;
    }
    // paths is cleared only once git has succeeded; on failure it keeps what it held.
    paths.clear();
    for (const std::string& p : pathSet(own.out))
        if (!writes.count(p)) paths.push_back(p);
    return true;
}

// The states go into own_ beside before_ and their bytes are stored as blobs, so putBack can
// restore them the same way.
bool FilesBefore::readUserChanges(const std::vector<std::string>& paths, std::string& error) {
    if (!stateOf(std::set<std::string>(paths.begin(), paths.end()), ksgit::messageOptions(kLongMs), own_, error))
        return false;
    return keepTexts(own_, error);
}

// Paths whose recorded bytes were HEAD's and which have changed on disk since the reading.
std::vector<std::string> FilesBefore::headCopies() const {
    std::vector<std::string> paths;
    for (const auto& entry : before_)
        if (entry.second.asHead && !untouched(entry.first, entry.second)) paths.push_back(entry.first);
    return paths;
}

// Puts back every path of before_ and own_ that changed since the reading, then reads them again
// and returns in left those (folders with a trailing "/") still unlike what was recorded. Returns
// false only when a reading fails; each restoring step is tried in turn and its failures show in
// left.
bool FilesBefore::putBack(std::vector<std::string>& left, std::string& error) const {
    const ksproc::Options o = cleanupOptions();
    // Only what the write wrote: a path whose file is still the one read
    // was not written, whatever its bytes.
    const std::set<std::string> written = touched(before_), ownWritten = touched(own_);
    std::map<std::string, Entry> now, ownNow;
    // The states now of just the changed paths, to tell rewritten bytes from a changed owner or
    // mode.
    if (!stateOf(written, o, now, error) || !stateOf(ownWritten, o, ownNow, error)) return false;
    std::vector<std::pair<std::string, const Entry*>> files;
    std::vector<std::pair<std::string, const Entry*>> links;
    // Both maps take the same steps; comparing the pointer picks the matching written set and now
    // map.
    for (const auto* entries : {&before_, &own_}) {
        for (const auto& entry : *entries) {
            if (!(entries == &own_ ? ownWritten : written).count(entry.first)) continue;
            const std::string& was = entry.second.state;
            const Entry& is = (entries == &own_ ? ownNow : now)[entry.first];
            const std::string path = top_ + "/" + entry.first;
            if (is.state == was) {
                // The same bytes (git may have written them anew, without
                // the file's access list, attributes or group), or the same
                // folder: the mode may still differ.
                if (was[0] == 'f' && !sameKeepers(entry.second, is)) {
                    // O_NOFOLLOW keeps a link in the file's place from being followed, and
                    // O_NONBLOCK keeps the open from waiting on a pipe. A failed open leaves the
                    // file as git left it, for the second reading to report.
                    ksproc::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                    if (fd) keepWhoMayRead(fd.get(), entry.second);
                } else if ((was[0] == 'f' || was == "d") && is.mode != entry.second.mode) {
                    ::chmod(path.c_str(), entry.second.mode);
                }
                continue;
            }
            // Git wrote a file where there was none, or over a folder whose
            // files it removed (those come back by their own paths).
            if ((was == "-" || was == "d") && is.state != "-" && is.state != "d") ::unlink(path.c_str());
            // Only files and links are rewritten here; folders come back below, and a path that
            // was absent needed only the unlink.
            if (was[0] == 'f') files.emplace_back(entry.first, &entry.second);
            if (was[0] == 'l') links.emplace_back(entry.first, &entry.second);
        }
    }
    // Folders git made, deepest first, when nothing is left in them.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir((top_ + "/" + *it).c_str());
    // ensureDir in putBackFiles and putBackLink makes any missing folder above with mode 0700; the
    // folders_ step below then sets the recorded modes, which is why it comes after.
    putBackFiles(files, o);
    for (const auto& link : links) putBackLink(link.first, *link.second);
    for (const auto& entry : before_) {
        const std::string path = top_ + "/" + entry.first;
        struct stat st;
        // A recorded folder that changed and is now gone is made again, then given its recorded
        // mode.
        if (written.count(entry.first) && entry.second.state == "d" && ::lstat(path.c_str(), &st) != 0 &&
            ksutil::ensureDir(path, 0700))
            ::chmod(path.c_str(), entry.second.mode);
    }
    // The folders above, made again where git removed one (with git's or
    // our own mode), as they were.
    for (const auto& folder : folders_) {
        struct stat st;
        const std::string path = top_ + "/" + folder.first;
        // Entries of 0 were absent when read and are left alone.
        if (folder.second && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            (st.st_mode & 07777) != folder.second)
            ::chmod(path.c_str(), folder.second);
    }
    // Read again after every step, so left reports only what the steps could not bring back.
    now.clear();
    ownNow.clear();
    if (!stateOf(written, o, now, error) || !stateOf(ownWritten, o, ownNow, error)) return false;
    std::set<std::string> differ;
    // Equal state, mode and, for files, keepers; the recorded entry goes first to sameKeepers,
    // which only compares when its attributes were known.
    auto same = [](const Entry& a, const Entry& b) {
        return a.state == b.state && a.mode == b.mode && (a.state[0] != 'f' || sameKeepers(b, a));
    };
    for (const auto& entry : before_)
        if (written.count(entry.first) && !same(now[entry.first], entry.second)) differ.insert(entry.first);
    for (const auto& entry : own_)
        if (ownWritten.count(entry.first) && !same(ownNow[entry.first], entry.second)) differ.insert(entry.first);
    for (const auto& folder : folders_) {
        struct stat st;
        // A recorded folder that is gone, is no longer a folder, or has another mode.
        if (folder.second && (::lstat((top_ + "/" + folder.first).c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
                              (st.st_mode & 07777) != folder.second))
            differ.insert(folder.first + "/");
    }
    left.assign(differ.begin(), differ.end());
    return true;
}

// Each path's state now; every path maps to "" when the reading fails.
std::map<std::string, std::string> FilesBefore::statesOf(const std::vector<std::string>& paths) const {
    std::map<std::string, Entry> now;
    std::string error;
    std::map<std::string, std::string> states;
    const bool read = stateOf(std::set<std::string>(paths.begin(), paths.end()), cleanupOptions(), now, error);
    for (const std::string& p : paths) states[p] = read ? now[p].state : std::string();
    return states;
}

// A copy holding just the before_ entries of paths, with top_ and the object format; own_, made_
// and folders_ stay empty, so its putBack covers those entries alone.
FilesBefore FilesBefore::only(const std::vector<std::string>& paths) const {
    FilesBefore copy;
    copy.top_ = top_;
    copy.objectFormat_ = objectFormat_;
    for (const std::string& p : paths) {
        auto it = before_.find(p);
        if (it != before_.end()) copy.before_.insert(*it);
    }
    return copy;
}

// Paths of before_, in the order given, with bytes to keep: files whose blob was stored (raw set)
// and links; unknown paths are skipped.
std::vector<std::string> FilesBefore::keepable(const std::vector<std::string>& paths) const {
    std::vector<std::string> files;
    for (const std::string& p : paths) {
        auto it = before_.find(p);
        if (it != before_.end() && ((it->second.state[0] == 'f' && !it->second.raw.empty()) ||
                                    it->second.state[0] == 'l'))
            files.push_back(p);
    }
    return files;
}

std::vector<std::string> FilesBefore::paths() const {
    std::vector<std::string> all;
    for (const auto& entry : before_) all.push_back(entry.first);
    return all;
}

// Saves the recorded bytes of the keepable paths as a stash entry without touching the checkout or
// its index, and returns the stash commit in commit. A private index starts from HEAD's tree,
// takes those paths' blobs, and its tree becomes the worktree commit stored with message.
bool FilesBefore::keepInStash(const std::vector<std::string>& paths, const std::string& message,
                              std::string& commit, std::string& error) const {
    // "<mode> SP <id> TAB <path>" records for git's update-index, of the
    // paths' bytes as they were.
    std::string lines;
    for (const std::string& p : keepable(paths)) {
        const std::string& st = before_.at(p).state;
        // The file mode comes from a trailing "x" and the blob from raw; a link's blob is the id
        // after its "l".
        if (st[0] == 'f')
            lines += std::string(st.back() == 'x' ? "100755 " : "100644 ") + before_.at(p).raw + "\t" + p + '\0';
        else
            lines += "120000 " + st.substr(1) + "\t" + p + '\0';
    }
    // Nothing to keep, so no entry is made.
    if (lines.empty()) {
        error = "none of them is a file";
        return false;
    }
    // In an index of its own, outside the checkout's file system when the
    // program's cache lies elsewhere: the checkout's own is not touched.
    const ksutil::OwnFolder folder = ksutil::ownFolder(ksutil::Place::Cache, {"stash"});
    if (!folder) {
        error = folder.error();
        return false;
    }
    // The pid and a counter name each index, so threads and processes sharing the cache folder get
    // separate files.
    static std::atomic<unsigned> counter{0};
    const std::string index =
        folder.path() + "/index-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // Removes the index and any lock file beside it on every return.
    struct Removed {
        std::string path;
        ~Removed() {
            ::unlink(path.c_str());
            ::unlink((path + ".lock").c_str());
        }
    } removed{index};
    ksproc::Options o = cleanupOptions();
    // GIT_INDEX_FILE points each command that uses o or feed at the private index.
    o.env["GIT_INDEX_FILE"] = index;
    ksproc::Options feed = o;
    feed.input = lines;
    // Each step runs only if the one before succeeded; otherwise it carries that failure on, so
    // stored ends with the first failure.
    const ksproc::Result base = ksgit::git(top_, "read-tree HEAD", o);
    const ksproc::Result changed = succeeded(base) ? ksgit::git(top_, "update-index -z --index-info", feed) : base;
    const ksproc::Result tree = succeeded(changed) ? ksgit::git(top_, "write-tree", o) : changed;
    // HEAD's id parents both commits; when tree failed, tree's failure is carried on instead of
    // head's.
    const ksproc::Result head = ksgit::git(top_, "rev-parse -q --verify HEAD", cleanupOptions());
    // Shaped as git's own stash: the worktree commit on HEAD and on a commit
    // of the index, which is HEAD's.
    const ksproc::Result onIndex =
        succeeded(tree) && succeeded(head)
            ? ksgit::git(top_, "commit-tree -p " + ksgit::firstLine(head.out) + " -m " + ksproc::quote("index on " + message) +
                                   " " + ksgit::firstLine(head.out) + "^{tree}",
                         cleanupOptions())
            : (succeeded(tree) ? head : tree);
    // Example: with HEAD h and index commit i, the stash commit has parents h then i and the tree
    // of the kept bytes.
    const ksproc::Result made =
        succeeded(onIndex) ? ksgit::git(top_, "commit-tree -p " + ksgit::firstLine(head.out) + " -p " + ksgit::firstLine(onIndex.out) +
                                                  " -m " + ksproc::quote("On " + message) + " " + ksgit::firstLine(tree.out),
                                        cleanupOptions())
                           : onIndex;
    const ksproc::Result stored =
        succeeded(made) ? ksgit::git(top_, "stash store -m " + ksproc::quote("On " + message) + " " + ksgit::firstLine(made.out),
                                     cleanupOptions())
                        : made;
    if (!succeeded(stored)) {
        error = ksgit::failureLine(stored, false, "stash", kCleanupMs);
        return false;
    }
    // commit is the worktree commit, not the index one.
    commit = ksgit::firstLine(made.out);
    return true;
}

// Sets raw, the blob id of the bytes, for each file in entries: for an asHead file it is cut from
// the state, and the rest go through one hash-object -w run, which writes their blobs to the
// object store for putBackFiles and keepInStash. Links, folders and absent paths get no raw.
bool FilesBefore::keepTexts(std::map<std::string, Entry>& entries, std::string& error) const {
    std::vector<std::string> files;
    std::string list;
    for (auto& entry : entries) {
        if (entry.second.state.empty() || entry.second.state[0] != 'f') continue;
        if (entry.second.asHead) {  // HEAD's blob is these bytes
            const std::string& s = entry.second.state;
            // Strips the leading "f" and any trailing "x".
            entry.second.raw = s.substr(1, s.back() == 'x' ? s.size() - 2 : s.size() - 1);
            continue;
        }
        files.push_back(entry.first);
        list += quotedLine(entry.first);
    }
    if (files.empty()) return true;
    ksproc::Options o = ksgit::messageOptions(kLongMs, list);
    o.out = {ksgit::kGitOutputCap, ksproc::OverCap::Stop};
    const ksproc::Result r = ksgit::git(top_, "hash-object -w --no-filters --stdin-paths", o);
    const std::vector<std::string> ids = ksgit::splitLines(r.out);
    if (!succeeded(r) || ids.size() != files.size()) {
        error = ksgit::failureLine(r, false, "hash-object", kLongMs);
        return false;
    }
    for (size_t i = 0; i < files.size(); ++i) entries[files[i]].raw = ids[i];
    return true;
}

// Writes each file's stored bytes back through one cat-file --batch run: each goes to a new
// temporary beside its path, takes the recorded owner, attributes and mode, and is renamed over
// the path. A file whose blob is missing, whose temporary could not be made or written, or whose
// stream ends early keeps what is at its path, and its temporary is removed. Files without raw are
// skipped.
void FilesBefore::putBackFiles(const std::vector<std::pair<std::string, const Entry*>>& files,
                               const ksproc::Options& o) const {
    std::vector<size_t> asked;  // of files, those with bytes to ask git for, in the order asked
    std::string input;
    for (size_t i = 0; i < files.size(); ++i) {
        if (files[i].second->raw.empty()) continue;
        asked.push_back(i);
        input += files[i].second->raw + "\n";
    }
    if (asked.empty()) return;
    // "<id> blob <size> LF <bytes> LF" for each, or "<id> missing LF": each
    // file's bytes go to a temporary beside it as they arrive (a file of
    // any size).
    struct Current {
        size_t at = 0;          // of asked, the file being read
        std::string header;     // its header line so far
        bool inBody = false;    // reading its bytes
        bool afterBody = false; // its closing LF is next
        uint64_t left = 0;      // bytes still to come
        ksproc::UniqueFd fd;    // its temporary, when it could be made
        std::string temp;
        bool written = true;
    } cur;
    // A header longer than this makes onOut return false.
    constexpr size_t kHeaderMax = 1024;
    // Ends the current file: with whole, all its bytes arrived and were written, so the temporary
    // takes the recorded keepers, is closed and renamed over the path; otherwise, or if any of
    // that fails, the temporary is removed. It always moves on to the next asked file.
    auto finishFile = [&](bool whole) {
        if (cur.fd) {
            const auto& file = files[asked[cur.at]];
            const std::string path = top_ + "/" + file.first;
            whole = whole && cur.written && keepWhoMayRead(cur.fd.get(), *file.second) && ::close(cur.fd.release()) == 0;
            // rename replaces a file or link at the path in one step; over a folder it fails, and
            // the temporary is removed.
            if (!whole || ::rename(cur.temp.c_str(), path.c_str()) != 0) ::unlink(cur.temp.c_str());
        }
        cur.fd.reset();
        cur.temp.clear();
        cur.written = true;
        ++cur.at;
    };
    auto startFile = [&]() {
        const std::string path = top_ + "/" + files[asked[cur.at]].first;
        ksutil::ensureDir(ksutil::dirName(path), 0700);
        cur.temp = ksutil::saveTempPath(path);
        // O_EXCL with O_NOFOLLOW opens only a new temporary; if that fails, the file's bytes are
        // still read and dropped, and finishFile leaves the path alone.
        cur.fd.reset(::open(cur.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    };
    ksproc::Options reading = o;
    reading.input = input;
    reading.out = {std::numeric_limits<size_t>::max(), ksproc::OverCap::Stop};
    // Gets each piece of output as it comes; a piece may end anywhere in a header, body or closing
    // LF, so cur carries the place between calls.
    reading.onOut = [&](const char* data, size_t size) {
        while (size > 0 && cur.at < asked.size()) {
            // The LF after a body is one byte, and it ends the file as whole.
            if (cur.afterBody) {
                cur.afterBody = false;
                ++data;
                --size;
                finishFile(true);
            } else if (cur.inBody) {
                // Takes only this file's bytes from the piece; the rest belong to what follows.
                // Example: with left 3 and a piece of 10 bytes, 3 are written, then the LF and the
                // next header come from the other 7.
                const size_t n = size_t(std::min<uint64_t>(cur.left, size));
                for (size_t done = 0; cur.fd && cur.written && done < n;) {
                    const ssize_t w = ::write(cur.fd.get(), data + done, n - done);
                    if (w < 0 && errno == EINTR) continue;
                    // A failed write stops the writing, but the bytes are still skipped, so the
                    // stream stays in step; finishFile then drops the temporary.
                    if (w <= 0) cur.written = false;
                    else done += size_t(w);
                }
                data += n;
                size -= n;
                cur.left -= n;
                if (cur.left == 0) {
                    cur.inBody = false;
                    cur.afterBody = true;
                }
            } else {
                // A header may arrive over several pieces; it is gathered until its LF.
                const char* lf = static_cast<const char*>(std::memchr(data, '\n', size));
                const size_t n = lf ? size_t(lf - data) : size;
                cur.header.append(data, n);
                data += lf ? n + 1 : n;
                size -= lf ? n + 1 : n;
                if (cur.header.size() > kHeaderMax) return false;
                if (!lf) continue;
                const std::vector<std::string> fields = ksutil::split(cur.header, ' ');
                cur.header.clear();
                // Anything but "<id> blob <size>", such as "<id> missing", ends this file with
                // nothing written.
                if (fields.size() != 3 || fields[1] != "blob") {
                    finishFile(false);  // missing: nothing follows
                    continue;
                }
                cur.left = std::strtoull(fields[2].c_str(), nullptr, 10);
                startFile();
                // A blob of size 0 has no bytes, only its closing LF.
                if (cur.left == 0)
                    cur.afterBody = true;
                else
                    cur.inBody = true;
            }
        }
        return true;
    };
    // The result is not checked; whatever could not be written shows when putBack reads the paths
    // again.
    ksgit::git(top_, "cat-file --batch", reading);
    // A stream cut short leaves its last file unwritten.
    if (cur.at < asked.size() && cur.fd) finishFile(false);
}

// Whether is keeps what was recorded of who may read the file: the same owner and group and the
// same user.* and system.posix_acl* attributes, in any order. True whenever was's attributes could
// not be read.
bool FilesBefore::sameKeepers(const Entry& was, const Entry& is) {
    if (!was.attrsKnown) return true;  // nothing known to keep
    if (!is.attrsKnown || was.uid != is.uid || was.gid != is.gid) return false;
    // Those that say who may read it, and the user's own.
    auto sorted = [](const std::vector<std::pair<std::string, std::string>>& all) {
        std::vector<std::pair<std::string, std::string>> a;
        for (const auto& e : all)
            if (ksutil::startsWith(e.first, "user.") || ksutil::startsWith(e.first, "system.posix_acl")) a.push_back(e);
        std::sort(a.begin(), a.end());
        return a;
    };
    return sorted(was.attrs) == sorted(is.attrs);
}

// Gives the open file fd the recorded owner, group, attributes and mode, and returns true only if
// all of them took.
bool FilesBefore::keepWhoMayRead(int fd, const Entry& was) {
    bool kept = true;
    struct stat st;
    // Without known attributes only the recorded mode is set.
    if (was.attrsKnown) {
        if (::fstat(fd, &st) != 0) {
            kept = false;
        } else if ((st.st_uid != was.uid || st.st_gid != was.gid) && ::fchown(fd, was.uid, was.gid) != 0) {
            kept = false;
        }
        // Attributes the file has now and had not (a default access list
        // of its folder, say) go; then the ones it had.
        std::string names(65536, '\0');
        // Names come NUL-separated in a 64 KiB buffer; a failed listing or an earlier failure
        // gives no names, so nothing is removed.
        const ssize_t n = kept ? ::flistxattr(fd, &names[0], names.size()) : -1;
        for (const std::string& name : ksutil::split(names.substr(0, n > 0 ? size_t(n) : 0), '\0')) {
            const bool had = std::any_of(was.attrs.begin(), was.attrs.end(),
                                         [&](const std::pair<std::string, std::string>& w) { return w.first == name; });
            // Attributes outside user.* and system.posix_acl* are never removed.
            if (!had && (ksutil::startsWith(name, "user.") || ksutil::startsWith(name, "system.posix_acl")))
                ::fremovexattr(fd, name.c_str());
        }
        kept = kept && ksws::applyAttributes(fd, was.attrs);
    }
    // Last: a change of owner clears the set-id bits, and the mode matches
    // the access list. What could not be kept leaves the file its owner's.
    const mode_t mode = kept ? was.mode : was.mode & 0700;
    return ::fchmod(fd, mode) == 0 && kept;
}

// Makes the link again with its recorded target after removing any non-folder at the path; with a
// folder there, symlink fails and false is returned.
bool FilesBefore::putBackLink(const std::string& name, const Entry& was) const {
    const std::string path = top_ + "/" + name;
    ksutil::ensureDir(ksutil::dirName(path), 0700);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
    return ::symlink(was.target.c_str(), path.c_str()) == 0;
}

// The paths of entries, in the map's sorted order.
std::set<std::string> FilesBefore::keys(const std::map<std::string, Entry>& entries) {
    std::set<std::string> paths;
    for (const auto& entry : entries) paths.insert(entry.first);
    return paths;
}

// Fills out with each path's full state: lstat facts from lookAt, link ids from linkIds, and file
// ids from one hash-object run. With filtered, files are hashed as git would add them, to compare
// with index ids; otherwise their raw bytes are hashed. Fails on the first path or run that fails.
bool FilesBefore::stateOf(const std::set<std::string>& paths, ksproc::Options options, std::map<std::string, Entry>& out,
                          std::string& error, bool filtered) const {
    std::vector<std::string> files, links;
    std::string list;
    for (const std::string& p : paths) {
        Entry& e = out[p];
        if (!lookAt(p, e, error)) return false;
        if (e.state == "l") {
            links.push_back(p);
        } else if (e.state.empty() || e.state == "x") {
            files.push_back(p);
            list += quotedLine(p);
        }
    }
    // options is taken by value, so the input and output cap set below stay local.
    if (!links.empty() && !linkIds(out, links, options, error)) return false;
    if (files.empty()) return true;
    // Each file by its bytes, or its text as git stores it (filters and
    // line ends applied) to compare with the index.
    options.input = list;
    options.out = {ksgit::kGitOutputCap, ksproc::OverCap::Stop};
    const ksproc::Result r =
        ksgit::git(top_, filtered ? "hash-object --stdin-paths" : "hash-object --no-filters --stdin-paths", options);
    const std::vector<std::string> ids = ksgit::splitLines(r.out);
    if (!succeeded(r) || ids.size() != files.size()) {
        error = ksgit::failureLine(r, false, "hash-object", options.timeoutMs);
        return false;
    }
    for (size_t i = 0; i < files.size(); ++i) {
        Entry& e = out[files[i]];
        e.state = "f" + ids[i] + e.state;
    }
    return true;
}

// Gives each link the state "l<id>", id being its target's blob id in the repository's object
// format, asked of git once and kept in objectFormat_. For sha1 the id is computed here; any other
// format costs one hash-object run per link.
bool FilesBefore::linkIds(std::map<std::string, Entry>& out, const std::vector<std::string>& links,
                          ksproc::Options options, std::string& error) const {
    if (objectFormat_.empty()) {
        const ksproc::Result r = ksgit::git(top_, "rev-parse --show-object-format", options);
        if (!succeeded(r)) {
            error = ksgit::failureLine(r, false, "rev-parse", options.timeoutMs);
            return false;
        }
        objectFormat_ = ksgit::firstLine(r.out);
    }
    for (const std::string& p : links) {
        Entry& e = out[p];
        // A link is stored as the blob of its target: "blob <size> NUL <target>".
        if (objectFormat_ == "sha1") {
            // 20 digest bytes print as 40 lowercase hex digits.
            unsigned char digest[20];
            ksutil::sha1("blob " + std::to_string(e.target.size()) + std::string(1, '\0') + e.target, digest);
            static const char kHex[] = "0123456789abcdef";
            e.state = "l";
            for (const unsigned char b : digest) {
                e.state += kHex[b >> 4];
                e.state += kHex[b & 15];
            }
            continue;
        }
        ksproc::Options hashing = options;
        hashing.input = e.target;
        const ksproc::Result r = ksgit::git(top_, "hash-object --stdin --no-filters", hashing);
        if (!succeeded(r)) {
            error = ksgit::failureLine(r, false, "hash-object", options.timeoutMs);
            return false;
        }
        e.state = "l" + ksgit::firstLine(r.out);
    }
    return true;
}

// Puts into marked each of paths that the index marks assume-unchanged or skip-worktree, with the
// index's state for it in the "f<id>[x]" or "l<id>" form and whether it is skip-worktree; records
// of unmarked or other paths are dropped.
bool FilesBefore::listMarks(const std::set<std::string>& paths, Marks& marked, std::string& error) const {
    // "<tag> <mode> <id> <stage> TAB <path>": a lower-case tag is
    // assume-unchanged, "S" skip-worktree.
    return listInBatches(top_, "ls-files -v -s -z", paths, [&](const std::string& record) {
            const size_t tab = record.find('\t');
            if (record.size() < 2 || tab == std::string::npos) return;
            const char tag = record[0];
            // Example: "h 100644 <id> 0 TAB a" is assume-unchanged and gives {"f<id>", false}; "S
            // 100755 <id> 0 TAB b" gives {"f<id>x", true}.
            const bool assumed = tag >= 'a' && tag <= 'z', skipped = tag == 'S';
            if (!assumed && !skipped) return;
            const std::string path = record.substr(tab + 1);
            // A whole listing was already filtered by pathOf; records from named batches are
            // filtered here too.
            if (!paths.count(path)) return;
            const std::vector<std::string> fields = ksutil::split(record.substr(0, tab), ' ');
            if (fields.size() < 3) return;
            const std::string& mode = fields[1];
            marked[path] = {(mode == "120000" ? "l" : "f") + fields[2] + (mode == "100755" ? "x" : ""), skipped};
        }, error, pathAfterTab);
}

// Puts into overlooked_ each marked path of before_ whose file, hashed as git would add it, is not
// the index's state for it: a change git would not see because of the mark. A skip-worktree path
// that is absent counts as matching.
bool FilesBefore::findOverlooked(const Marks& listed, std::string& error) {
    Marks marked;
    for (const auto& m : listed)
        if (before_.count(m.first)) marked.insert(m);
    // Nothing marked: no hashing run is needed.
    if (marked.empty()) return true;
    // Compared with the index as git would store the file, filters applied.
    std::set<std::string> markedPaths;
    for (const auto& m : marked) markedPaths.insert(m.first);
    std::map<std::string, Entry> stored;
    if (!stateOf(markedPaths, ksgit::messageOptions(kLongMs), stored, error, true)) return false;
    for (const auto& m : marked) {
        const std::string& state = stored[m.first].state;
        // A file left out of a sparse checkout is simply not there.
        if (state == m.second.first || (m.second.second && state == "-")) continue;
        overlooked_.push_back(m.first);
    }
    return true;
}
}  // namespace kscheckout
