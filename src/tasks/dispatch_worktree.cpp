// Settling a task's work: the merge of its branch, the discard of its
// worktree and branch (its diff is in dispatch_diff.cpp). Every git command
// runs with the manager's lock released, on the thread that asked; what
// changes the main checkout (a merge, a worktree's removal, a branch's deletion) runs
// under that repository's write lock.
#include "dispatch.h"
#include "dispatch_git.h"

#include "git.h"
#include "door.h"
#include "repo_lock.h"
#include "util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ksdispatch {

namespace {

// Options of a run that puts the main checkout back after a merge that did
// not go through: it must finish even while the program shuts down (the
// merge may have been ended by that), and is short.
ksproc::Options cleanupOptions() {
    ksproc::Options o = ksgit::messageOptions(kGitCleanupMs);
    o.cleanup = true;
    return o;
}

// True when the repository has a merge in progress (MERGE_HEAD exists).
bool midMerge(const std::string& repoRoot) {
    return succeeded(ksgit::git(repoRoot, "rev-parse -q --verify MERGE_HEAD", cleanupOptions()));
}

// Why the main checkout cannot take a merge now ("" when it can). A merge
// commit made on a detached HEAD, or in the middle of a rebase, would be on
// no branch once the user goes back to one: the task's work would be lost
// along with its branch and worktree.
std::string checkoutNotReady(const std::string& repoRoot) {
    static const struct {
        const char* entry;  // below the repository's git folder
        const char* what;
    } kSteps[] = {{"rebase-merge", "a rebase"},     {"rebase-apply", "a rebase"},
                  {"MERGE_HEAD", "a merge"},        {"CHERRY_PICK_HEAD", "a cherry-pick"},
                  {"REVERT_HEAD", "a revert"},      {"BISECT_LOG", "a bisect"}};
    std::string args = "rev-parse";
    for (const auto& s : kSteps) args += std::string(" --git-path ") + s.entry;
    const ksproc::Result paths = ksgit::git(repoRoot, args, kGitMs);
    if (!succeeded(paths)) return "could not be read: " + unfinished(paths);
    const std::vector<std::string> found = ksutil::split(paths.out, '\n');
    for (size_t i = 0; i < sizeof kSteps / sizeof kSteps[0] && i < found.size(); ++i) {
        const std::string path = found[i].empty() || found[i][0] == '/' ? found[i] : repoRoot + "/" + found[i];
        struct stat st;
        if (!found[i].empty() && ::lstat(path.c_str(), &st) == 0)
            return std::string("is in the middle of ") + kSteps[i].what + ". Finish or abort it, then try again.";
    }
    const ksproc::Result ref = ksgit::git(repoRoot, "symbolic-ref -q HEAD", kGitMs);
    if (succeeded(ref)) return std::string();
    if (ref.ok && !ref.timedOut && ref.exitCode == 1)
        return "is on a detached HEAD. Check out a branch, then try again.";
    return "could not be read: " + unfinished(ref);
}

// Paths from git's NUL-separated output.
std::set<std::string> pathSet(const std::string& output) {
    std::set<std::string> paths;
    for (const std::string& p : ksutil::split(output, '\0'))
        if (!p.empty()) paths.insert(p);
    return paths;
}

// Some of the paths for a message: the first few, then how many more.
std::string someNames(const std::vector<std::string>& paths) {
    constexpr size_t kShown = ksgit::kConflictNamesShown;
    std::string text;
    for (size_t i = 0; i < paths.size() && i < kShown; ++i) text += (i ? ", " : "") + ksutil::validUtf8(paths[i]);
    if (paths.size() > kShown) text += " and " + std::to_string(paths.size() - kShown) + " more";
    return text;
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

// The paths the branch changes since it parted from HEAD, from the top of
// the checkout at top, as git names them: every path a merge of it writes
// (adds, changes or removes), or with `filter` (a --diff-filter) some of them.
bool branchPaths(const std::string& top, const std::string& branch, std::set<std::string>& paths,
                 std::string& error, const std::string& filter = "") {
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

// The paths a merge of a task's branch writes in the main checkout, each as
// its file stood before the merge, so that a merge that did not go through
// is put back by its files and not by the index alone: git writes the files
// before the index, and a merge that fails while writing (a full disk) has
// written some of them and no index at all. The user's own changes to other
// files are kept too: git sets them aside while it merges, and a git that
// cannot write puts them back no better than its merge.
class MergeWrites {
public:
    // Reads the paths that the merge of branch into the checkout at top (the
    // repository's top) writes or removes, and how each stands. False with
    // error when git could not tell.
    bool read(const std::string& top, const std::string& branch, std::string& error) {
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

    // The paths the merge writes that the user told git to overlook
    // (assume-unchanged, skip-worktree) and whose files differ from the
    // index: git would write over those changes without a word.
    const std::vector<std::string>& overlooked() const { return overlooked_; }

    // The paths the merge writes or removes, from the repository's top.
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& entry : before_) out.push_back(entry.first);
        return out;
    }

    // After a merge that did not go through: every path it writes, and every
    // file the user had changed that git set back to the index's version, is
    // put back as its file was (removed where there was none, taken from
    // HEAD where it was as there, else from the bytes kept before), and
    // `left` names those that still differ. False with error when git could
    // not tell.
    bool putBack(std::vector<std::string>& left, std::string& error) const {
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

private:
    struct Entry {
        // "-" absent, "d" a folder, "f" + blob id (+ "x" when executable) a
        // file, "l" + blob id of its target a link, "?" anything else.
        std::string state;
        bool asHead = false;  // the file is HEAD's version of the path
        std::string raw;      // else, for a file: the blob of its bytes as they are
        std::string target;   // for a link: where it points
        std::string indexed;  // of the user's own changes: the index's version, as `state` reads it
    };

    // Keeps the bytes of each file in `entries` that HEAD cannot give back
    // in git's object store, so that it can be put back.
    bool keepTexts(std::map<std::string, Entry>& entries, std::string& error) const {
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

    // Puts back a file from the bytes keepTexts kept, or a link; false when
    // it cannot.
    bool putBackText(const std::string& name, const Entry& was, const ksproc::Options& o) const {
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

    static std::set<std::string> keys(const std::map<std::string, Entry>& entries) {
        std::set<std::string> paths;
        for (const auto& entry : entries) paths.insert(entry.first);
        return paths;
    }

    // How each path's file stands now, by its text as git would store it.
    bool stateOf(const std::set<std::string>& paths, ksproc::Options options, std::map<std::string, Entry>& out,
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

    bool findOverlooked(const std::set<std::string>& paths, std::string& error) {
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

    std::string top_;
    std::map<std::string, Entry> before_;
    std::map<std::string, Entry> own_;  // the user's changes to files the merge does not write
    std::set<std::string> made_;  // folders git makes for what it adds
    std::vector<std::string> overlooked_;
};

// How the main checkout stands after a merge that did not go through.
enum class AfterMerge {
    Unchanged,  // as it was before the merge (put back, or never touched)
    Landed,     // the merge commit was made after all
    Left,       // holds changes the merge did not make, so nothing was undone
    Partly,     // put back but for the files named in the reason
    Failed,     // could not be read or put back
};

// Once the index is as it was, the files the merge writes are put back too.
AfterMerge filesPutBack(const MergeWrites& writes, std::string& reason) {
    std::vector<std::string> left;
    if (!writes.putBack(left, reason)) return AfterMerge::Failed;
    if (left.empty()) return AfterMerge::Unchanged;
    reason = someNames(left);
    return AfterMerge::Partly;
}

// After a merge into repoRoot that did not go through (a conflict, a hook
// that refused, a time-out, a stop at shutdown): the checkout is put back as
// it was, undoing only what the merge itself wrote. headBefore is HEAD
// before the merge, treeBefore the index written as a tree then ("" when it
// could not be). Runs under the repository's lock, so no change of ours
// came in between; a change from outside (the user's own git) is never
// undone: when the index holds changes outside the files the merge writes,
// the checkout is left as it is and `reason` names them.
AfterMerge putBackAfterMerge(const std::string& repoRoot, const std::string& branch, const std::string& headBefore,
                             const std::string& treeBefore, const MergeWrites& files, std::string& reason) {
    const ksproc::Options o = cleanupOptions();
    const ksproc::Result head = ksgit::git(repoRoot, "rev-parse -q --verify HEAD", o);
    if (!succeeded(head)) {
        reason = failureLine(head, false, "rev-parse", kGitCleanupMs);
        return AfterMerge::Failed;
    }
    if (firstLine(head.out) != headBefore) {
        // Ended after its commit (in a post-merge hook, say): the merge is done.
        if (succeeded(ksgit::git(repoRoot, "merge-base --is-ancestor " + ksproc::quote(branch) + " HEAD", o)))
            return AfterMerge::Landed;
        reason = "HEAD moved while the merge ran";
        return AfterMerge::Failed;
    }
    const bool merging = midMerge(repoRoot);
    if (!merging) {
        // git refused to start (local changes in the way): it wrote nothing.
        const ksproc::Result tree = ksgit::git(repoRoot, "write-tree", o);
        if (succeeded(tree) && !treeBefore.empty() && firstLine(tree.out) == treeBefore)
            return filesPutBack(files, reason);
    }
    // What differs from HEAD in the index now, against what the merge
    // writes: the files the branch changed since the two parted.
    const ksproc::Result staged = ksgit::git(repoRoot, "diff --cached --name-only -z --no-renames HEAD --", o);
    const std::string writesArgs = "diff --name-only -z --no-renames " + ksproc::quote("HEAD..." + branch) + " --";
    const ksproc::Result writes = ksgit::git(repoRoot, writesArgs, o);
    const ksproc::Result headTree = ksgit::git(repoRoot, "rev-parse -q --verify HEAD^{tree}", o);
    for (const ksproc::Result* r : {&staged, &writes, &headTree}) {
        if (!succeeded(*r)) {
            reason = failureLine(*r, false, "diff", kGitCleanupMs);
            return AfterMerge::Failed;
        }
    }
    const std::set<std::string> mergeWrites = pathSet(writes.out);
    std::vector<std::string> others;
    for (const std::string& p : pathSet(staged.out))
        if (!mergeWrites.count(p)) others.push_back(p);
    if (!merging && staged.out.empty()) return filesPutBack(files, reason);
    if (!others.empty() || treeBefore.empty() || firstLine(headTree.out) != treeBefore) {
        reason = others.empty() ? "its index held staged changes before the merge"
                                : "it holds staged changes that the merge did not make (" + someNames(others) + ")";
        return AfterMerge::Left;
    }
    // merge --abort after a conflict; before git wrote MERGE_HEAD (stopped
    // in a pre-merge-commit hook) the merged files are staged and only
    // reset --merge knows them. Both keep changes the user had not staged.
    const std::string undo = merging ? "merge --abort" : "reset -q --merge";
    const ksproc::Result r = ksgit::git(repoRoot, undo, o);
    if (!succeeded(r)) {
        reason = failureLine(r, false, undo, kGitCleanupMs);
        return AfterMerge::Failed;
    }
    return filesPutBack(files, reason);
}

// Why a merge did not go through, for a message: git's CONFLICT line when
// there is one, else the first line of its output (or error output).
std::string mergeFailure(const ksproc::Result& merged, const std::string& args) {
    for (const std::string& line : ksutil::split(merged.out, '\n'))
        if (ksutil::startsWith(line, "CONFLICT")) return ksutil::validUtf8(ksutil::trim(line));
    std::string why = failureLine(merged, true, args, kGitLongMs);
    // A refusal for the user's files ends its line with ":" and lists them
    // on the lines below it, each indented by a tab.
    if (why.empty() || why.back() != ':') return why;
    std::vector<std::string> names;
    for (const std::string* text : {&merged.out, &merged.err}) {
        bool listing = false;
        for (const std::string& line : ksutil::split(*text, '\n')) {
            if (listing && !line.empty() && line[0] == '\t')
                names.push_back(line.substr(1));
            else if (listing)
                break;
            else
                listing = ksutil::validUtf8(ksutil::trim(line)) == why;
        }
        if (!names.empty()) break;
    }
    if (!names.empty()) why += " " + someNames(names);
    return why;
}

// Whether git refused the merge for the user's own changes in the checkout
// (staged or not, or untracked files where the merge writes).
bool refusedForLocalChanges(const ksproc::Result& merged) {
    const std::string marker = "would be overwritten by merge";
    return merged.out.find(marker) != std::string::npos || merged.err.find(marker) != std::string::npos;
}

// Why the task may not merge into repoRoot now ("" when it may): only onto
// the branch the main checkout was on when the task was made, since any
// other would also receive that branch's own commits. A task started on a
// detached HEAD has no such branch: it merges onto a branch that already
// holds its start commit, for the same reason.
std::string notOnStartBranch(const std::string& repoRoot, const std::string& baseRef, const std::string& base) {
    if (baseRef.empty()) {
        if (!safeRef(base)) return std::string();  // refused later: nothing to compare against
        const ksproc::Result has = ksgit::git(repoRoot, "merge-base --is-ancestor " + ksproc::quote(base) + " HEAD", kGitMs);
        if (succeeded(has)) return std::string();
        if (!has.ok || has.timedOut || has.exitCode != 1)
            return "nothing was merged: could not tell whether the current branch holds the task's start: " +
                   unfinished(has);
        const ksproc::Result ref = ksgit::git(repoRoot, "symbolic-ref -q --short HEAD", kGitMs);
        return "the task was started on a detached HEAD at " + base.substr(0, 12) + ", which " +
               ksutil::validUtf8(firstLine(ref.out)) + " does not contain; switch to a branch that does to merge it";
    }
    const ksproc::Result ref = ksgit::git(repoRoot, "symbolic-ref -q HEAD", kGitMs);
    if (succeeded(ref) && firstLine(ref.out) == baseRef) return std::string();
    const std::string name = ksutil::validUtf8(ksutil::startsWith(baseRef, "refs/heads/") ? baseRef.substr(11) : baseRef);
    return "the task was started from " + name + "; switch to " + name + " to merge it";
}


// What a merge of branch into the checkout at top (the repository's top)
// would write over or remove that git does not track there (ignored
// included): for each path the branch adds or changes since it parted from
// HEAD, the path itself when it is an untracked file or link, a folder above
// it that is an untracked file or link, or, where the path becomes a file
// over a folder, the untracked entries inside that folder (git removes the
// folder with all it holds). A file added beside the user's own in a folder
// takes nothing from them. Git treats ignored files as its own to replace,
// and a merge that fails removes what it wrote; the user's .env or build
// settings are not expendable. Names come sorted, from the top, folders
// ending in "/". False with error when git could not answer.
bool untrackedInTheWay(const std::string& top, const std::string& branch, std::vector<std::string>& names,
                       std::string& error) {
    std::set<std::string> changed;
    if (!branchPaths(top, branch, changed, error, "--diff-filter=d")) return false;
    std::map<std::string, int> kinds;  // path -> 0 missing, 1 folder, 2 anything else
    auto kindOf = [&](const std::string& path) {
        auto it = kinds.find(path);
        if (it != kinds.end()) return it->second;
        struct stat st;
        const int kind = ::lstat((top + "/" + path).c_str(), &st) != 0 ? 0 : S_ISDIR(st.st_mode) ? 1 : 2;
        kinds.emplace(path, kind);
        return kind;
    };
    std::set<std::string> files;    // files and links where the merge writes: lost unless git tracks them
    std::set<std::string> folders;  // folders where the merge puts a file: lost with what git does not track
    for (const std::string& path : changed) {
        for (size_t end = path.find('/');; end = path.find('/', end + 1)) {
            const std::string prefix = path.substr(0, end);
            const int kind = kindOf(prefix);
            if (kind == 0) break;  // nothing there, nor below
            if (kind == 2) {
                files.insert(prefix);
                break;
            }
            if (end == std::string::npos) {
                folders.insert(prefix);
                break;
            }
        }
    }
    std::set<std::string> found;
    std::set<std::string> tracked;
    if (!listInBatches(top, "ls-files -z", files, [&](const std::string& entry) { tracked.insert(entry); }, error))
        return false;
    for (const std::string& f : files)
        if (!tracked.count(f)) found.insert(f);
    // Untracked entries in those folders, ignored ones included (no exclude
    // rules given); a folder holding nothing tracked comes as one name.
    if (!listInBatches(top, "ls-files -z --others --directory --no-empty-directory", folders,
                       [&](const std::string& entry) { found.insert(entry); }, error))
        return false;
    names.assign(found.begin(), found.end());
    return true;
}

// The top of the repository whose checkout holds folder, as git names it;
// "" with error when git could not tell. `shown` is how messages name it:
// folder itself when it is that top.
std::string checkoutTop(const std::string& folder, std::string& shown, std::string& error) {
    const ksproc::Result r = ksgit::git(folder, "rev-parse --show-toplevel", kGitMs);
    const std::string top = succeeded(r) ? firstLine(r.out) : std::string();
    if (top.empty()) {
        error = unfinished(r);
        return top;
    }
    shown = top;
    if (char* real = ::realpath(folder.c_str(), nullptr)) {
        if (top == real) shown = folder;
        std::free(real);
    }
    return top;
}

// The reply when the merge would write over the user's changes to files
// that git was told to overlook: git itself would, without a word.
std::string overlookedRefusal(const std::string& shown, const std::vector<std::string>& paths) {
    return "nothing was merged: the task would write over changes in " + ksutil::validUtf8(shown) +
           " that git was told to overlook (assume-unchanged or skip-worktree): " + someNames(paths) +
           ". Clear that mark and commit or stash your changes, then try again.";
}

constexpr const char* kCommitFailed = "could not commit the task's changes: ";

// The reply when the task's work could not be staged for its commit: all of
// it stays where it is, the worktree and the branch too, for the user to
// fix and try again.
std::string stagingRefusal(const std::string& directory, const std::string& why) {
    return "nothing was merged: the task's changes in " + ksutil::validUtf8(directory) +
           " could not be staged: " + why + ". Fix that there, then try again.";
}

// Whether the worktree in directory still has branch checked out. Merging
// the branch of a worktree that left it would merge none of the work there,
// and removing the worktree would lose it (a commit on a detached HEAD is on
// no branch at all), so otherwise error says where the worktree is.
bool onTaskBranch(const std::string& directory, const std::string& branch, std::string& error) {
    const ksproc::Result ref = ksgit::git(directory, "symbolic-ref -q HEAD", kGitMs);
    const std::string name = firstLine(ref.out);
    if (succeeded(ref) && name == "refs/heads/" + branch) return true;
    std::string where;
    if (succeeded(ref)) {
        const std::string shortName = name.compare(0, 11, "refs/heads/") == 0 ? name.substr(11) : name;
        where = "on the branch " + ksutil::validUtf8(shortName);
    } else if (ref.ok && !ref.timedOut && ref.exitCode == 1) {
        const ksproc::Result commit = ksgit::git(directory, "rev-parse --short HEAD", kGitMs);
        where = "on a detached HEAD (commit " + firstLine(commit.out) + ")";
    } else {
        error = "nothing was merged: could not tell which branch the task's worktree is on: " + unfinished(ref);
        return false;
    }
    error = "nothing was merged: the task's worktree is " + where + ", not on its branch " + branch +
            ". Put the work on that branch, then try again.";
    return false;
}

}  // namespace

void Manager::removeWorktree(const std::string& repoRoot, const std::string& directory, const std::string& branch) {
    if (branch.empty()) return;
    ksgit::git(repoRoot, "worktree remove --force " + ksproc::quote(directory), kGitLongMs);
    ksgit::git(repoRoot, "worktree prune", kGitMs);
}

bool Manager::merge(const std::string& id, std::string& error) {
    std::string title, repoRoot, directory, branch, base, baseRef;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Task* t = find(id);
        if (!t) {
            error = "no such task";
            return false;
        }
        title = t->title;
        repoRoot = t->repoRoot;
        directory = t->directory;
        branch = t->branch;
        base = t->baseCommit;
        baseRef = t->baseRef;
    }
    // The main checkout is changed by nothing else of ours from the checks
    // below to the removal of the task's branch.
    std::unique_ptr<ksgit::RepoWriteLock> writer;
    if (!branch.empty()) {
        writer.reset(new ksgit::RepoWriteLock(repoRoot));
        if (!writer->locked()) {
            error = std::string("nothing was merged: ") + writer->refusal();
            return false;
        }
        // Only onto a branch, the one the task started from, and never into
        // something the user has in progress.
        std::string notReady = checkoutNotReady(repoRoot);
        if (!notReady.empty()) {
            error = "nothing was merged: " + ksutil::validUtf8(repoRoot) + " " + notReady;
            return false;
        }
        notReady = notOnStartBranch(repoRoot, baseRef, base);
        if (!notReady.empty()) {
            error = notReady;
            return false;
        }
    }
    std::string ignored;
    stop(id, ignored);

    if (!branch.empty()) {
        if (!safeRef(branch) || !safeRef(base)) {
            error = kNothingToCompare;
            return false;
        }
        if (!onTaskBranch(directory, branch, error)) return false;
        std::string notStaged;
        if (!stageAll(directory, plainOptions(kGitMs), notStaged)) {
            error = stagingRefusal(directory, notStaged);
            return false;
        }
        const ksproc::Result differs = ksgit::git(directory, "diff --cached --quiet " + ksproc::quote(base), kGitMs);
        if (!differs.ok || differs.timedOut) {
            error = kCommitFailed + unfinished(differs);
            return false;
        }
        if (differs.exitCode == 0) {
            error = "this task changed nothing, so there is nothing to merge";
            return false;
        }
        const ksproc::Result staged = ksgit::git(directory, "diff --cached --quiet", kGitMs);
        if (!staged.ok || staged.timedOut) {
            error = kCommitFailed + unfinished(staged);
            return false;
        }
        if (staged.exitCode != 0) {
            const std::string message = "Dispatch: " + commitSubject(title);
            const ksproc::Result commit =
                ksgit::git(directory, "commit -m " + ksproc::quote(message), ksgit::messageOptions(kGitMs));
            if (!succeeded(commit)) {
                error = kCommitFailed + failureLine(commit, false, "commit", kGitMs);
                return false;
            }
        }
        // Nothing the user keeps outside git is written over or removed. Git
        // names paths from the repository's top, which may lie above the
        // folder the task was made for.
        std::vector<std::string> inTheWay;
        std::set<std::string> written;
        std::string why, shown;
        const std::string top = checkoutTop(repoRoot, shown, why);
        if (top.empty() || !branchPaths(top, branch, written, why)) {
            error = "nothing was merged: could not tell which files the merge would write: " + why;
            return false;
        }
        // From the check of the user's files until git has written them (or
        // put them back), no write of ours to those paths lands in between.
        std::unique_ptr<ksws::DoorClosed> closed(new ksws::DoorClosed(top, std::vector<std::string>(written.begin(), written.end())));
        if (!closed->closed()) {
            error = std::string("nothing was merged: ") + closed->refusal();
            return false;
        }
        if (!untrackedInTheWay(top, branch, inTheWay, why)) {
            error = "nothing was merged: could not tell which files the merge would write: " + why;
            return false;
        }
        if (!inTheWay.empty()) {
            error = "nothing was merged: the task would write over files in " + ksutil::validUtf8(shown) +
                    " that git does not track or ignores: " + someNames(inTheWay) + ". Move them aside, then try again.";
            return false;
        }
        MergeWrites writes;
        if (!writes.read(top, branch, why)) {
            error = "nothing was merged: could not tell which files the merge would write: " + why;
            return false;
        }
        if (!writes.overlooked().empty()) {
            error = overlookedRefusal(shown, writes.overlooked());
            return false;
        }
        // What the main checkout was, so that a merge cut short can be undone.
        const ksproc::Result head = ksgit::git(repoRoot, "rev-parse -q --verify HEAD", kGitMs);
        if (!succeeded(head)) {
            error = "nothing was merged: could not read the current commit: " + unfinished(head);
            return false;
        }
        const std::string headBefore = firstLine(head.out);
        const ksproc::Result tree = ksgit::git(repoRoot, "write-tree", kGitMs);
        const std::string treeBefore = succeeded(tree) ? firstLine(tree.out) : std::string();
        const std::string args = "merge --no-ff --no-edit " + ksproc::quote(branch);
        const ksproc::Result merged = ksgit::git(repoRoot, args, ksgit::changeOptions(kGitLongMs));
        if (!succeeded(merged)) {
            std::string reason;
            const AfterMerge after = putBackAfterMerge(repoRoot, branch, headBefore, treeBefore, writes, reason);
            const std::string why = mergeFailure(merged, "merge");
            const std::string where = ksutil::validUtf8(repoRoot);
            switch (after) {
                case AfterMerge::Landed: break;
                case AfterMerge::Unchanged:
                    error = "the merge did not go through, and nothing was changed: " + why +
                            (refusedForLocalChanges(merged) ? ". Commit or stash your own changes, then try again."
                                                            : ".");
                    return false;
                case AfterMerge::Left:
                    error = "the merge did not go through (" + why + "), and " + where +
                            " was left as it is, since " + reason + ". Check git status there" +
                            (midMerge(repoRoot) ? "; the merge is still in progress there." : ".");
                    return false;
                case AfterMerge::Partly:
                    error = "the merge did not go through (" + why + "), and these files in " + where +
                            " could not be put back as they were: " + reason + ". Check git status there.";
                    return false;
                case AfterMerge::Failed:
                    error = "the merge did not go through (" + why + "), and " + where +
                            " could not be put back as it was: " + reason +
                            (midMerge(repoRoot) ? ". Run git merge --abort there." : ". Check git status there.");
                    return false;
            }
        }
        closed.reset();
        removeWorktree(repoRoot, directory, branch);
        ksgit::git(repoRoot, "branch -d " + ksproc::quote(branch), kGitMs);
    }
    writer.reset();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (Task* t = find(id)) {
            t->status = Status::Merged;
            publish(*t);
        }
    }
    flush();
    return true;
}

bool Manager::discard(const std::string& id, std::string& error) {
    std::string ignored;
    stop(id, ignored);
    std::string repoRoot, directory, branch;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Task* t = find(id);
        if (!t) {
            error = "no such task";
            return false;
        }
        repoRoot = t->repoRoot;
        directory = t->directory;
        branch = t->branch;
    }
    if (!branch.empty()) {
        const ksgit::RepoWriteLock writer(repoRoot);
        if (!writer.locked()) {
            error = std::string("nothing was discarded: ") + writer.refusal();
            return false;
        }
        removeWorktree(repoRoot, directory, branch);
        if (safeRef(branch)) ksgit::git(repoRoot, "branch -D " + ksproc::quote(branch), kGitMs);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (Task* t = find(id)) {
            t->status = Status::Discarded;
            publish(*t);
        }
    }
    flush();
    return true;
}

}  // namespace ksdispatch
