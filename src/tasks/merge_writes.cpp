#include "merge_writes.h"

#include "dispatch.h"
#include "dispatch_git.h"
#include "git.h"
#include "util.h"

#include <cerrno>
#include <cstring>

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

// The paths the branch changes since it parted from HEAD, from the top of
// the checkout at top, as git names them: every path a merge of it writes
// (adds, changes or removes), or with `filter` (a --diff-filter) some of them.
bool branchPaths(const std::string& top, const std::string& branch, std::set<std::string>& paths,
                 std::string& error, const std::string& filter) {
    const std::string args = "diff --name-only -z --no-renames " + (filter.empty() ? "" : filter + " ") +
                             ksproc::quote("HEAD..." + branch) + " --";
    const ksproc::Result changed = ksgit::git(top, args, kGitLongMs);
    if (!succeeded(changed)) {
        error = failureLine(changed, false, args, kGitLongMs);
        return false;
    }
    paths = pathSet(changed.out);
    return true;
}

bool MergeWrites::read(const std::string& top, const std::string& branch, std::string& error) {
    top_ = top;
    std::set<std::string> paths;
    if (!branchPaths(top, branch, paths, error)) return false;
    if (!stateOf(paths, ksgit::messageOptions(kGitLongMs), before_, error)) return false;
    // HEAD's version of each, which a file that is as in HEAD is put back from.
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
    // The user's own changes elsewhere: a git that fails while it puts
    // its merge back (a full disk) may lose them, which no index tells.
    const ksproc::Result own = ksgit::git(top, "diff --name-only -z --no-renames --", kGitLongMs);
    if (!succeeded(own)) {
        error = failureLine(own, false, "diff", kGitLongMs);
        return false;
    }
    std::set<std::string> ownPaths;
    for (const std::string& p : pathSet(own.out))
        if (!before_.count(p)) ownPaths.insert(p);
    if (!stateOf(ownPaths, ksgit::messageOptions(kGitLongMs), own_, error)) return false;
    // "<mode> <id> <stage> TAB <path>"
    if (!listInBatches(top, "ls-files -s -z", ownPaths, [&](const std::string& record) {
            const size_t tab = record.find('\t');
            const auto it = tab == std::string::npos ? own_.end() : own_.find(record.substr(tab + 1));
            const std::vector<std::string> fields = ksutil::split(record.substr(0, tab), ' ');
            if (it == own_.end() || fields.size() < 3) return;
            it->second.indexed = (fields[0] == "120000" ? "l" : "f") + fields[1] + (fields[0] == "100755" ? "x" : "");
        }, error))
        return false;
    if (!keepTexts(before_, error) || !keepTexts(own_, error)) return false;
    return findOverlooked(paths, error);
}

std::vector<std::string> MergeWrites::userChanges() const {
    std::vector<std::string> out;
    for (const auto& entry : own_) out.push_back(entry.first);
    return out;
}

bool MergeWrites::putBack(std::vector<std::string>& left, std::string& error) const {
    const ksproc::Options o = cleanupOptions();
    std::map<std::string, Entry> now, ownNow;
    if (!stateOf(keys(before_), o, now, error) || !stateOf(keys(own_), o, ownNow, error)) return false;
    std::set<std::string> fromHead;
    std::vector<const std::pair<const std::string, Entry>*> fromTexts;
    for (const auto* entries : {&before_, &own_}) {
        for (const auto& entry : *entries) {
            const std::string& was = entry.second.state;
            const std::string& is = (entries == &own_ ? ownNow : now)[entry.first].state;
            if (is == was) continue;
            // A change of the user's is put back only where git wrote the
            // index's version over it: any other text there is newer.
            if (entries == &own_ && is != entry.second.indexed) continue;
            // Git wrote a file where there was none, or over a folder whose
            // files it removed (those come back from HEAD by their own paths).
            if ((was == "-" || was == "d") && is != "-" && is != "d") ::unlink((top_ + "/" + entry.first).c_str());
            if (entry.second.asHead)
                fromHead.insert(entry.first);
            else if (was[0] == 'f' || was[0] == 'l')
                fromTexts.push_back(&entry);
        }
    }
    // Folders git made, deepest first, when nothing is left in them.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir((top_ + "/" + *it).c_str());
    // Literal paths, in batches that keep each command line short. What
    // a batch that fails could not put back is named below.
    constexpr size_t kBatchBytes = 32768;
    for (auto it = fromHead.begin(); it != fromHead.end();) {
        std::string args = "checkout -q --ignore-skip-worktree-bits HEAD --";
        for (; it != fromHead.end() && args.size() < kBatchBytes; ++it) args += " " + ksgit::literalPath(*it);
        ksgit::git(top_, args, o);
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
    for (const auto& entry : entries) {
        if (entry.second.asHead || entry.second.state.empty() || entry.second.state[0] != 'f') continue;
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
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
    ksutil::ensureDir(ksutil::dirName(path));
    if (was.state[0] == 'l') return ::symlink(was.target.c_str(), path.c_str()) == 0;
    if (was.raw.empty()) return false;
    ksproc::Options reading = o;
    reading.out = {ksgit::kGitOutputCap, ksproc::OverCap::Stop};
    const ksproc::Result r = ksgit::git(top_, "cat-file blob " + ksproc::quote(was.raw), reading);
    if (!succeeded(r)) return false;
    const mode_t mode = was.state.back() == 'x' ? 0755 : 0644;
    ksproc::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return false;
    for (size_t done = 0; done < r.out.size();) {
        const ssize_t n = ::write(fd.get(), r.out.data() + done, r.out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return ::fchmod(fd.get(), mode) == 0;
}

std::set<std::string> MergeWrites::keys(const std::map<std::string, Entry>& entries) {
    std::set<std::string> paths;
    for (const auto& entry : entries) paths.insert(entry.first);
    return paths;
}

bool MergeWrites::stateOf(const std::set<std::string>& paths, ksproc::Options options, std::map<std::string, Entry>& out,
             std::string& error) const {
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
    // Each file's text as git stores it (its filters and line ends
    // applied), so that it compares with HEAD's version.
    options.input = list;
    options.out = {ksgit::kGitOutputCap, ksproc::OverCap::Stop};
    const ksproc::Result r = ksgit::git(top_, "hash-object --stdin-paths", options);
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
    return listInBatches(top_, "ls-files -v -s -z", paths, [&](const std::string& record) {
        const size_t tab = record.find('\t');
        if (record.size() < 2 || tab == std::string::npos) return;
        const char tag = record[0];
        const bool assumed = tag >= 'a' && tag <= 'z', skipped = tag == 'S';
        if (!assumed && !skipped) return;
        const std::string path = record.substr(tab + 1);
        const auto it = before_.find(path);
        if (it == before_.end()) return;
        const std::vector<std::string> fields = ksutil::split(record.substr(0, tab), ' ');
        if (fields.size() < 3) return;
        const std::string& mode = fields[1];
        const std::string inIndex = (mode == "120000" ? "l" : "f") + fields[2] + (mode == "100755" ? "x" : "");
        const std::string& state = it->second.state;
        // A file left out of a sparse checkout is simply not there.
        if (state == inIndex || (skipped && state == "-")) return;
        overlooked_.push_back(path);
    }, error);
}
}  // namespace ksdispatch
