#include "merge_writes.h"

#include "dispatch.h"
#include "dispatch_git.h"
#include "git.h"
#include "util.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ksdispatch {

ksproc::Options cleanupOptions() {
    ksproc::Options o = ksgit::messageOptions(kGitCleanupMs);
    o.cleanup = true;
    return o;
}

// Paths from git's NUL-separated output.
std::set<std::string> pathSet(const std::string& output) {
    std::set<std::string> paths;
    for (const std::string& p : ksutil::split(output, '\0'))
        if (!p.empty()) paths.insert(p);
    return paths;
}

// Runs `command` (an ls-files or ls-tree) with the paths appended in
// batches that keep each command line short, feeding its NUL-separated
// records to onRecord. False with error when git could not answer.
bool listInBatches(const std::string& top, const std::string& command, const std::set<std::string>& paths,
                   const std::function<void(const std::string&)>& onRecord, std::string& error) {
    ksgit::RecordReader reader('\0', ksgit::kStatusRecordCap, [&](std::string_view record, bool cut) {
        if (!cut) onRecord(std::string(record));
    });
    constexpr size_t kBatchBytes = 32768;
    for (auto it = paths.begin(); it != paths.end();) {
        std::string list = command + " --";
        for (; it != paths.end() && list.size() < kBatchBytes; ++it) list += " " + ksgit::literalPath(*it);
        const ksproc::Result listed = ksgit::git(top, list, reader.feeding(kGitLongMs, ksgit::kStatusOutputCap));
        reader.finish();
        if (!succeeded(listed)) {
            error = failureLine(listed, false, command, kGitLongMs);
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
            const char octal[] = {'\\', char('0' + (c >> 6)), char('0' + ((c >> 3) & 7)), char('0' + (c & 7)), 0};
            out += octal;
        } else {
            out += char(c);
        }
    }
    return out + "\"\n";
}

}  // namespace

bool workOutMerge(const std::string& top, const std::string& head, const std::string& branch, MergeResult& result,
                  std::string& error) {
    // "HEAD" and the branch's name as git's merge names the two sides in
    // its messages; run in the checkout, so it reads the same configuration.
    const std::string args = "merge-tree --write-tree HEAD " + ksproc::quote(branch);
    const ksproc::Result r = ksgit::git(top, args, kGitLongMs);
    // Exit code 1: merged with conflicts, the tree holding their markers.
    if (!r.ok || r.timedOut || (r.exitCode != 0 && r.exitCode != 1)) {
        error = failureLine(r, false, args, kGitLongMs);
        return false;
    }
    const std::vector<std::string> lines = ksutil::split(r.out, '\n');
    result.tree = lines.empty() ? std::string() : ksutil::trim(lines[0]);
    if (result.tree.size() < 40 || !ksgit::isHash(result.tree.substr(0, 40))) {
        error = failureLine(r, false, args, kGitLongMs);
        if (error.empty() || r.exitCode == 0) error = "git merge-tree gave no tree";
        return false;
    }
    result.conflict.clear();
    if (r.exitCode == 1) {
        // After the tree and the conflicted entries ("<mode> <id> <stage>
        // TAB <path>"), a blank line and git's messages.
        result.conflict = ksgit::conflictLine(r);
        if (result.conflict.empty()) result.conflict = "git found conflicts";
    }
    const std::string diff = "diff-tree -r -z --no-renames --name-status " + ksproc::quote(head) + " " +
                             ksproc::quote(result.tree);
    const ksproc::Result changed = ksgit::git(top, diff, kGitLongMs);
    if (!succeeded(changed)) {
        error = failureLine(changed, false, diff, kGitLongMs);
        return false;
    }
    // "<status> NUL <path> NUL" for each path.
    const std::vector<std::string> fields = ksutil::split(changed.out, '\0');
    result.writes.clear();
    result.keeps.clear();
    for (size_t i = 0; i + 1 < fields.size(); i += 2) {
        if (fields[i + 1].empty()) continue;
        result.writes.insert(fields[i + 1]);
        if (fields[i] != "D") result.keeps.insert(fields[i + 1]);
    }
    return true;
}

bool treeDifference(const std::string& top, const std::string& from, const std::string& to,
                    std::vector<std::string>& paths, std::string& error) {
    const std::string args = "diff-tree -r -z --no-renames --name-only " + ksproc::quote(from) + " " + ksproc::quote(to);
    const ksproc::Result r = ksgit::git(top, args, kGitLongMs);
    if (!succeeded(r)) {
        error = failureLine(r, false, args, kGitLongMs);
        return false;
    }
    const std::set<std::string> found = pathSet(r.out);
    paths.assign(found.begin(), found.end());
    return true;
}

bool MergeWrites::read(const std::string& top, const std::set<std::string>& paths, std::string& error) {
    top_ = top;
    if (!stateOf(paths, ksgit::messageOptions(kGitLongMs), before_, error)) return false;
    // HEAD's version of each: a file whose bytes are that blob needs no copy.
    std::map<std::string, std::string> head;  // path -> "f" or "l" + blob id (+ "x" when executable)
    if (!listInBatches(top, "ls-tree -r -z HEAD", paths, [&](const std::string& record) {
            // "<mode> SP <type> SP <id> TAB <path>"
            const size_t tab = record.find('\t');
            if (tab == std::string::npos || tab < 8) return;
            const std::string mode = record.substr(0, record.find(' '));
            const std::string id = record.substr(record.rfind(' ', tab) + 1, tab - record.rfind(' ', tab) - 1);
            if (mode == "100644") head[record.substr(tab + 1)] = "f" + id;
            if (mode == "100755") head[record.substr(tab + 1)] = "f" + id + "x";
            if (mode == "120000") head[record.substr(tab + 1)] = "l" + id;
        }, error))
        return false;
    for (auto& entry : before_) {
        const auto it = head.find(entry.first);
        entry.second.asHead = it != head.end() && entry.second.state == it->second;
    }
    // The folders that git makes for what it adds: from the first part of
    // a new path that is not a folder now.
    for (const auto& entry : before_) {
        if (entry.second.state != "-") continue;
        for (size_t end = entry.first.find('/'); end != std::string::npos; end = entry.first.find('/', end + 1)) {
            const std::string prefix = entry.first.substr(0, end);
            struct stat st;
            if (::lstat((top + "/" + prefix).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            made_.insert(prefix);
        }
    }
    if (!keepTexts(before_, error)) return false;
    return findOverlooked(paths, error);
}

bool MergeWrites::listUserChanges(const std::string& top, const std::set<std::string>& writes,
                                  std::vector<std::string>& paths, std::string& error) {
    // The user's own changes elsewhere: a git that fails while it puts
    // its merge back (a full disk) may lose them, which no index tells.
    const ksproc::Result own = ksgit::git(top, "diff --name-only -z --no-renames --", kGitLongMs);
    if (!succeeded(own)) {
        error = failureLine(own, false, "diff", kGitLongMs);
        return false;
    }
    paths.clear();
    for (const std::string& p : pathSet(own.out))
        if (!writes.count(p)) paths.push_back(p);
    return true;
}

bool MergeWrites::readUserChanges(const std::vector<std::string>& paths, std::string& error) {
    if (!stateOf(std::set<std::string>(paths.begin(), paths.end()), ksgit::messageOptions(kGitLongMs), own_, error))
        return false;
    return keepTexts(own_, error);
}

bool MergeWrites::putBack(std::vector<std::string>& left, std::string& error) const {
    const ksproc::Options o = cleanupOptions();
    std::map<std::string, Entry> now, ownNow;
    if (!stateOf(keys(before_), o, now, error) || !stateOf(keys(own_), o, ownNow, error)) return false;
    std::set<std::string> fromHead;
    std::vector<const std::pair<const std::string, Entry>*> fromTexts;
    std::map<std::string, const Entry*> recorded;
    for (const auto* entries : {&before_, &own_}) {
        for (const auto& entry : *entries) {
            recorded[entry.first] = &entry.second;
            const std::string& was = entry.second.state;
            const std::string& is = (entries == &own_ ? ownNow : now)[entry.first].state;
            if (is == was) continue;
            // Git wrote a file where there was none, or over a folder whose
            // files it removed (those come back by their own paths).
            if ((was == "-" || was == "d") && is != "-" && is != "d") ::unlink((top_ + "/" + entry.first).c_str());
            if (entry.second.asHead)
                fromHead.insert(entry.first);
            else if (was[0] == 'f' || was[0] == 'l')
                fromTexts.push_back(&entry);
        }
    }
    // Folders git made, deepest first, when nothing is left in them.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir((top_ + "/" + *it).c_str());
    // HEAD's files in batches of literal paths, which keep each command
    // line short; git's checkout applies the path's filters, so each is
    // read again and written from its bytes where they differ.
    constexpr size_t kBatchBytes = 32768;
    for (auto it = fromHead.begin(); it != fromHead.end();) {
        std::string args = "checkout -q --ignore-skip-worktree-bits HEAD --";
        for (; it != fromHead.end() && args.size() < kBatchBytes; ++it) args += " " + ksgit::literalPath(*it);
        ksgit::git(top_, args, o);
    }
    std::map<std::string, Entry> fromHeadNow;
    if (!stateOf(fromHead, o, fromHeadNow, error)) return false;
    for (const auto& entry : fromHeadNow) {
        const Entry& was = *recorded[entry.first];
        if (entry.second.state != was.state) putBackText(entry.first, was, o);
    }
    for (const auto* entry : fromTexts) putBackText(entry->first, entry->second, o);
    for (const auto& entry : before_) {
        struct stat st;
        const std::string path = top_ + "/" + entry.first;
        if (entry.second.state == "d" && ::lstat(path.c_str(), &st) != 0) ksutil::ensureDir(path);
    }
    now.clear();
    ownNow.clear();
    if (!stateOf(keys(before_), o, now, error) || !stateOf(keys(own_), o, ownNow, error)) return false;
    std::set<std::string> differ;
    for (const auto& entry : before_)
        if (now[entry.first].state != entry.second.state) differ.insert(entry.first);
    for (const auto& entry : own_)
        if (ownNow[entry.first].state != entry.second.state) differ.insert(entry.first);
    left.assign(differ.begin(), differ.end());
    return true;
}

bool MergeWrites::keepTexts(std::map<std::string, Entry>& entries, std::string& error) const {
    std::vector<std::string> files;
    std::string list;
    for (auto& entry : entries) {
        if (entry.second.state.empty() || entry.second.state[0] != 'f') continue;
        if (entry.second.asHead) {  // HEAD's blob is these bytes
            const std::string& s = entry.second.state;
            entry.second.raw = s.substr(1, s.back() == 'x' ? s.size() - 2 : s.size() - 1);
            continue;
        }
        files.push_back(entry.first);
        list += quotedLine(entry.first);
    }
    if (files.empty()) return true;
    ksproc::Options o = ksgit::messageOptions(kGitLongMs, list);
    o.out = {ksgit::kGitOutputCap, ksproc::OverCap::Stop};
    const ksproc::Result r = ksgit::git(top_, "hash-object -w --no-filters --stdin-paths", o);
    const std::vector<std::string> ids = ksgit::splitLines(r.out);
    if (!succeeded(r) || ids.size() != files.size()) {
        error = failureLine(r, false, "hash-object", kGitLongMs);
        return false;
    }
    for (size_t i = 0; i < files.size(); ++i) entries[files[i]].raw = ids[i];
    return true;
}

bool MergeWrites::putBackText(const std::string& name, const Entry& was, const ksproc::Options& o) const {
    const std::string path = top_ + "/" + name;
    ksutil::ensureDir(ksutil::dirName(path));
    struct stat st;
    if (was.state[0] == 'l') {
        if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
        return ::symlink(was.target.c_str(), path.c_str()) == 0;
    }
    if (was.raw.empty()) return false;
    // The bytes go to a temporary beside the file, streamed as git reads
    // them out (a file of any size), and replace the file only once whole:
    // a file whose text cannot be read back stays as it is.
    const mode_t mode = was.state.back() == 'x' ? 0755 : 0644;
    const std::string temp = ksutil::saveTempPath(path);
    ksproc::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return false;
    bool written = true;
    ksproc::Options reading = o;
    reading.out = {std::numeric_limits<size_t>::max(), ksproc::OverCap::Stop};
    reading.onOut = [&](const char* data, size_t size) {
        for (size_t done = 0; done < size;) {
            const ssize_t n = ::write(fd.get(), data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return written = false;
            done += size_t(n);
        }
        return true;
    };
    const ksproc::Result r = ksgit::git(top_, "cat-file blob " + ksproc::quote(was.raw), reading);
    const bool whole = written && succeeded(r) && ::fchmod(fd.get(), mode) == 0 && ::close(fd.release()) == 0;
    if (whole && ::rename(temp.c_str(), path.c_str()) == 0) return true;
    ::unlink(temp.c_str());
    return false;
}

std::set<std::string> MergeWrites::keys(const std::map<std::string, Entry>& entries) {
    std::set<std::string> paths;
    for (const auto& entry : entries) paths.insert(entry.first);
    return paths;
}

bool MergeWrites::stateOf(const std::set<std::string>& paths, ksproc::Options options, std::map<std::string, Entry>& out,
                          std::string& error, bool filtered) const {
    std::vector<std::string> files;
    std::string list;
    for (const std::string& p : paths) {
        const std::string path = top_ + "/" + p;
        struct stat st;
        Entry& e = out[p];
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) {
                error = ksutil::validUtf8(p) + ": " + std::strerror(errno);
                return false;
            }
            e.state = "-";
        } else if (S_ISDIR(st.st_mode)) {
            e.state = "d";
        } else if (S_ISREG(st.st_mode)) {
            e.state = (st.st_mode & S_IXUSR) ? "x" : "";  // completed with the id below
            files.push_back(p);
            list += quotedLine(p);
        } else if (S_ISLNK(st.st_mode)) {
            std::vector<char> target(size_t(st.st_size) + 1);
            const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
            ksproc::Options hashing = options;
            hashing.input.assign(target.data(), n < 0 ? 0 : size_t(n));
            const ksproc::Result r = ksgit::git(top_, "hash-object --stdin --no-filters", hashing);
            if (n < 0 || !succeeded(r)) {
                error = n < 0 ? ksutil::validUtf8(p) + ": " + std::strerror(errno)
                              : failureLine(r, false, "hash-object", options.timeoutMs);
                return false;
            }
            e.state = "l" + firstLine(r.out);
            e.target = hashing.input;
        } else {
            e.state = "?";
        }
    }
    if (files.empty()) return true;
    // Each file by its bytes, or its text as git stores it (filters and
    // line ends applied) to compare with the index.
    options.input = list;
    options.out = {ksgit::kGitOutputCap, ksproc::OverCap::Stop};
    const ksproc::Result r =
        ksgit::git(top_, filtered ? "hash-object --stdin-paths" : "hash-object --no-filters --stdin-paths", options);
    const std::vector<std::string> ids = ksgit::splitLines(r.out);
    if (!succeeded(r) || ids.size() != files.size()) {
        error = failureLine(r, false, "hash-object", options.timeoutMs);
        return false;
    }
    for (size_t i = 0; i < files.size(); ++i) {
        Entry& e = out[files[i]];
        e.state = "f" + ids[i] + e.state;
    }
    return true;
}

bool MergeWrites::findOverlooked(const std::set<std::string>& paths, std::string& error) {
    // "<tag> <mode> <id> <stage> TAB <path>": a lower-case tag is
    // assume-unchanged, "S" skip-worktree.
    std::map<std::string, std::pair<std::string, bool>> marked;  // path -> index's version, skip-worktree
    if (!listInBatches(top_, "ls-files -v -s -z", paths, [&](const std::string& record) {
            const size_t tab = record.find('\t');
            if (record.size() < 2 || tab == std::string::npos) return;
            const char tag = record[0];
            const bool assumed = tag >= 'a' && tag <= 'z', skipped = tag == 'S';
            if (!assumed && !skipped) return;
            const std::string path = record.substr(tab + 1);
            if (!before_.count(path)) return;
            const std::vector<std::string> fields = ksutil::split(record.substr(0, tab), ' ');
            if (fields.size() < 3) return;
            const std::string& mode = fields[1];
            marked[path] = {(mode == "120000" ? "l" : "f") + fields[2] + (mode == "100755" ? "x" : ""), skipped};
        }, error))
        return false;
    if (marked.empty()) return true;
    // Compared with the index as git would store the file, filters applied.
    std::set<std::string> markedPaths;
    for (const auto& m : marked) markedPaths.insert(m.first);
    std::map<std::string, Entry> stored;
    if (!stateOf(markedPaths, ksgit::messageOptions(kGitLongMs), stored, error, true)) return false;
    for (const auto& m : marked) {
        const std::string& state = stored[m.first].state;
        // A file left out of a sparse checkout is simply not there.
        if (state == m.second.first || (m.second.second && state == "-")) continue;
        overlooked_.push_back(m.first);
    }
    return true;
}
}  // namespace ksdispatch
