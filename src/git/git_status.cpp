// Working-tree status with line counts.
#include "git.h"

#include "util.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace ksgit {

namespace {

// An int read like the standard string-to-int conversion; false without
// digits or out of range.
bool readInt(std::string_view text, int& out) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    size_t signAt = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    bool negative = text[signAt] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > int64_t(INT_MAX) + 1) return false;
    }
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN) return false;
    out = int(value);
    return true;
}

// The text after the n-th space of record; false when there are fewer.
bool afterSpaces(std::string_view record, int n, std::string_view& rest) {
    size_t pos = 0;
    for (int i = 0; i < n; ++i) {
        size_t sp = record.find(' ', pos);
        if (sp == std::string_view::npos) return false;
        pos = sp + 1;
    }
    rest = record.substr(pos);
    return true;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The XY field (the second one) of an ordinary or renamed entry into change.
void readXY(std::string_view record, FileChange& change) {
    const size_t first = record.find(' ');
    const std::string_view xy = record.substr(first + 1, record.find(' ', first + 1) - (first + 1));
    change.index = std::string(xy.substr(0, 1));
    change.work = std::string(xy.size() > 1 ? xy.substr(1, 1) : std::string_view());
    change.staged = change.index != ".";
    change.unstaged = change.work != ".";
}

bool byPath(const FileChange& a, const FileChange& b) { return a.path < b.path; }

// Keeps the first `cap` of the entries added to a list, in path order, as
// they arrive. git lists each part of a status sorted, but nothing here
// relies on that: entries gather up to twice the cap, then the first cap of
// them are kept and the largest kept path becomes a bar that later entries
// are compared against before anything is built. Entries left out are
// counted in `omitted`.
class FirstInPathOrder {
public:
    FirstInPathOrder(std::vector<FileChange>& files, int64_t& omitted, size_t cap)
        : files_(files), omitted_(omitted), cap_(cap) {}

    // False (and counted) for an entry that cannot be among the first.
    bool wanted(std::string_view path) {
        if (!full_ || path < bar_) return true;
        ++omitted_;
        return false;
    }

    FileChange& add(std::string_view path) {
        if (files_.size() >= 2 * cap_) keepFirst();
        files_.emplace_back();
        files_.back().path = std::string(path);
        return files_.back();
    }

    void finish() {
        if (files_.size() > cap_) keepFirst();
    }

private:
    void keepFirst() {
        std::nth_element(files_.begin(), files_.begin() + cap_, files_.end(), byPath);
        omitted_ += int64_t(files_.size() - cap_);
        files_.resize(cap_);
        bar_ = std::max_element(files_.begin(), files_.end(), byPath)->path;
        full_ = true;
    }

    std::vector<FileChange>& files_;
    int64_t& omitted_;
    const size_t cap_;
    bool full_ = false;  // cap_ entries are held, none at or past bar_ is wanted
    std::string bar_;
};

// Reads "status --porcelain=v2 --branch -z" records as they arrive, keeping
// the branch fields, the first kStatusMaxFiles changed and untracked entries
// in path order and, on top of those, the first kStatusMaxConflicts
// unmerged ones: however many other changes sort before them, the paths a
// merge left in conflict are shown.
class StatusReader {
public:
    explicit StatusReader(Status& st)
        : st_(st), changes_(st.files, st.filesOmitted, kStatusMaxFiles),
          conflicts_(conflicted_, st.filesOmitted, kStatusMaxConflicts) {}

    void record(std::string_view rec, bool cut) {
        // -z output: paths are the real names (nothing quoted or escaped),
        // and a rename's old path is a record of its own after the entry.
        if (skipOldPath_) {
            skipOldPath_ = false;
            if (renamed_ < st_.files.size() && !cut) st_.files[renamed_].origPath = std::string(rec);
            renamed_ = size_t(-1);
            return;
        }
        if (startsWith(rec, "2 ")) skipOldPath_ = true;
        if (cut) {
            // A path longer than any file system allows: not a real entry.
            if (startsWith(rec, "1 ") || startsWith(rec, "2 ") || startsWith(rec, "u ") || startsWith(rec, "? "))
                ++st_.filesOmitted;
            return;
        }
        if (startsWith(rec, "# branch.head ")) {
            st_.branch = std::string(rec.substr(14));
            st_.detached = st_.branch == "(detached)";
        } else if (startsWith(rec, "# branch.upstream ")) {
            st_.upstream = std::string(rec.substr(18));
        } else if (startsWith(rec, "# branch.ab ")) {
            std::string_view ab = rec.substr(12);
            size_t sp = ab.find(' ');
            if (sp == std::string_view::npos) return;
            int ahead = 0, behind = 0;
            if (!readInt(ab.substr(1, sp - 1), ahead)) return;
            st_.ahead = ahead;
            if (readInt(sp + 2 <= ab.size() ? ab.substr(sp + 2) : std::string_view(), behind)) st_.behind = behind;
        } else if (startsWith(rec, "1 ") || startsWith(rec, "2 ")) {
            std::string_view path;
            if (!afterSpaces(rec, rec[0] == '1' ? 8 : 9, path) || !changes_.wanted(path)) return;
            FileChange& change = changes_.add(path);
            readXY(rec, change);
            if (rec[0] == '2') renamed_ = st_.files.size() - 1;
        } else if (startsWith(rec, "u ")) {
            std::string_view path;
            if (!afterSpaces(rec, 10, path)) return;
            ++st_.conflicts;
            if (!conflicts_.wanted(path)) return;
            FileChange& change = conflicts_.add(path);
            change.index = change.work = "U";
            change.conflicted = change.unstaged = true;
        } else if (startsWith(rec, "? ")) {
            std::string_view path = rec.substr(2);
            if (!changes_.wanted(path)) return;
            FileChange& change = changes_.add(path);
            change.index = ".";
            change.work = "?";
            change.unstaged = change.untracked = true;
        }
    }

    void finish() {
        changes_.finish();
        conflicts_.finish();
        st_.files.insert(st_.files.end(), std::make_move_iterator(conflicted_.begin()),
                         std::make_move_iterator(conflicted_.end()));
        conflicted_.clear();
        // std::string compares bytes as unsigned values; a prefix sorts first.
        std::sort(st_.files.begin(), st_.files.end(), byPath);
    }

private:
    Status& st_;
    std::vector<FileChange> conflicted_;
    FirstInPathOrder changes_;    // into st_.files
    FirstInPathOrder conflicts_;  // into conflicted_
    bool skipOldPath_ = false;
    size_t renamed_ = size_t(-1);  // the entry whose old path comes next
};

// Reads "diff --numstat -z" records as they arrive into a table, of the
// wanted paths only when wanted is set. A rename or copy is a record with
// an empty path, followed by its old and its new path.
class NumstatReader {
public:
    NumstatReader(LineCountTable& table, const std::set<std::string>* wanted) : table_(table), wanted_(wanted) {}

    void record(std::string_view rec, bool cut) {
        if (renameStep_ == 1) {
            renameStep_ = 2;  // the old path
            return;
        }
        if (renameStep_ == 2) {
            renameStep_ = 0;
            put(rec, cut, renamed_);
            return;
        }
        size_t t1 = rec.find('\t');
        if (t1 == std::string_view::npos) return;
        size_t t2 = rec.find('\t', t1 + 1);
        if (t2 == std::string_view::npos) return;
        LineCount c;
        std::string_view added = rec.substr(0, t1), removed = rec.substr(t1 + 1, t2 - t1 - 1);
        if (added == "-" || !readInt(added, c.added)) c.added = -1;
        if (removed == "-" || !readInt(removed, c.removed)) c.removed = -1;
        std::string_view path = rec.substr(t2 + 1);
        if (path.empty()) {
            renameStep_ = 1;
            renamed_ = c;
            return;
        }
        put(path, cut, c);
    }

    void finish() {
        // A rename whose paths never came.
        if (renameStep_ != 0) put(std::string_view(), false, renamed_);
        renameStep_ = 0;
    }

private:
    void put(std::string_view path, bool cut, const LineCount& c) {
        if (cut) return;  // a path cut short names no file
        std::string key(path);
        // A later record of a path (git lists an unmerged one twice)
        // replaces the earlier.
        if (!wanted_ || wanted_->count(key)) table_[std::move(key)] = c;
    }

    LineCountTable& table_;
    const std::set<std::string>* wanted_;
    int renameStep_ = 0;  // 1: the old path of a rename comes next, 2: its new path
    LineCount renamed_;
};

// The most bytes of paths one line-count command line names: the whole
// command is one argument of /bin/sh, which the kernel caps at 128 KiB.
constexpr size_t kCountPathBytes = size_t(64) << 10;

}  // namespace

void parseStatus(const std::string& output, Status& st) {
    StatusReader reader(st);
    RecordReader records('\0', kStatusRecordCap, [&](std::string_view rec, bool cut) { reader.record(rec, cut); });
    records.feed(output.data(), output.size());
    records.finish();
    reader.finish();
}

Status status(const std::string& root) {
    Status st;
    if (root.empty()) return st;
    if (!available()) {
        st.error = "git was not found on PATH.";
        return st;
    }
    // Read as it arrives: only the listed entries are ever held.
    Status listed;
    StatusReader reader(listed);
    RecordReader records('\0', kStatusRecordCap, [&](std::string_view rec, bool cut) { reader.record(rec, cut); });
    ksproc::Options o = records.feeding(kStatusTimeoutMs, kStatusOutputCap);
    const std::string args = "status --porcelain=v2 --branch --untracked-files=all -z -- . " + saveTempExclusion();
    ksproc::Result r = git(root, args, o);
    if (!r.ok) {
        st.error = "could not run git";
        return st;
    }
    if (r.exitCode != 0) {
        st.error = r.stoppedAtCap || r.interrupted ? failureText(r, args, kStatusTimeoutMs, false) : ksutil::trim(r.err);
        // git said nothing (a folder that cannot be entered, a time-out):
        // still say why there is no status.
        if (st.error.empty()) st.error = r.timedOut ? "git status timed out" : "git status failed";
        return st;
    }
    records.finish();
    reader.finish();
    st = std::move(listed);
    st.isRepo = true;
    st.root = root;
    return st;
}

LineCountTable parseNumstat(const std::string& output) {
    LineCountTable table;
    NumstatReader reader(table, nullptr);
    RecordReader records('\0', kStatusRecordCap, [&](std::string_view rec, bool cut) { reader.record(rec, cut); });
    records.feed(output.data(), output.size());
    records.finish();
    reader.finish();
    return table;
}

LineCountTable numstat(const std::string& root, bool cached, const std::set<std::string>* only, bool nameThem) {
    std::string base = "diff --numstat -z --no-color --no-ext-diff";
    if (cached) base += " --cached";
    // Each run names at most kCountPathBytes of paths; all of them share one
    // time limit.
    std::vector<std::string> runs;
    if (only && nameThem) {
        for (const std::string& path : *only) {
            const std::string arg = " " + literalPath(path);
            if (runs.empty() || runs.back().size() + arg.size() > base.size() + 3 + kCountPathBytes)
                runs.push_back(base + " --");
            runs.back() += arg;
        }
    } else {
        runs.push_back(base);
    }
    LineCountTable table;
    const int64_t deadline = ksproc::detail::nowMs() + kNumstatTimeoutMs;
    for (const std::string& args : runs) {
        const int64_t left = deadline - ksproc::detail::nowMs();
        if (left <= 0) break;
        // Read as it arrives, keeping only the paths asked about.
        LineCountTable found;
        NumstatReader reader(found, only);
        RecordReader records('\0', kStatusRecordCap, [&](std::string_view rec, bool cut) { reader.record(rec, cut); });
        ksproc::Options o = records.feeding(uint32_t(left), kGitOutputCap);
        ksproc::Result r = git(root, args, o);
        // A failed run leaves its paths without counts.
        if (!r.ok || r.exitCode != 0) continue;
        records.finish();
        reader.finish();
        for (auto& entry : found) table[entry.first] = entry.second;
    }
    return table;
}

bool countFileLines(const std::string& file, int& lines) {
    // Regular files only: a link to /dev/zero or a FIFO in the tree must
    // neither fill memory nor block the route. Opening a device can have
    // effects of its own, so the kind is checked before the open too.
    struct stat st;
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kUntrackedMaxBytes) return false;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    ksproc::UniqueFd owned(fd);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kUntrackedMaxBytes) return false;
    // Never more than the limit, even when the file grows while it is read.
    const size_t limit = size_t(kUntrackedMaxBytes);
    std::string data;
    data.reserve(size_t(st.st_size));
    char buf[65536];
    while (data.size() <= limit) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit + 1 - data.size()));
        if (n > 0) {
            data.append(buf, size_t(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (data.size() > limit) return false;
    if (std::memchr(data.data(), '\0', std::min(data.size(), kBinaryProbeBytes))) return false;
    int count = int(std::count(data.begin(), data.end(), '\n'));
    if (!data.empty() && data.back() != '\n') ++count;
    lines = count;
    return true;
}

void addLineCounts(const std::string& root, Status& status) {
    if (!status.isRepo) return;
    // Only the listed files are counted: git is asked about them alone.
    std::set<std::string> stagedPaths, workPaths;
    for (const FileChange& f : status.files) {
        if (f.untracked) continue;
        if (f.staged) stagedPaths.insert(f.path);
        // Named with its old path too, git still sees the rename.
        if (f.staged && !f.origPath.empty()) stagedPaths.insert(f.origPath);
        if (f.unstaged) workPaths.insert(f.path);
    }
    // When the list leaves changes out, git is told the listed paths, so
    // that it does not diff every change of the tree; otherwise it lists
    // them all anyway.
    const bool nameThem = status.filesOmitted > 0;
    LineCountTable staged, work;
    std::thread stagedThread;
    if (!stagedPaths.empty()) {
        try {
            stagedThread = std::thread([&] { staged = numstat(root, true, &stagedPaths, nameThem); });
        } catch (const std::system_error&) {
            staged = numstat(root, true, &stagedPaths, nameThem);  // no thread to be had: one after the other
        }
    }
    if (!workPaths.empty()) work = numstat(root, false, &workPaths, nameThem);
    if (stagedThread.joinable()) stagedThread.join();

    int budget = kUntrackedCountBudget;
    for (FileChange& f : status.files) {
        if (f.untracked) {
            if (budget-- <= 0) continue;
            int lines = 0;
            if (countFileLines(ksutil::pathJoin(root, f.path), lines)) {
                f.workAdded = lines;
                f.workRemoved = 0;
            }
            continue;
        }
        if (f.staged) {
            auto it = staged.find(f.path);
            if (it != staged.end()) {
                f.stagedAdded = it->second.added;
                f.stagedRemoved = it->second.removed;
            }
        }
        if (f.unstaged) {
            auto it = work.find(f.path);
            if (it != work.end()) {
                f.workAdded = it->second.added;
                f.workRemoved = it->second.removed;
            }
        }
    }
}

ksjson::Json statusJson(const Status& st) {
    ksjson::Json o = ksjson::Json::object();
    o.set("isRepo", st.isRepo);
    o.set("root", st.root);
    o.set("branch", st.branch);
    o.set("upstream", st.upstream);
    o.set("ahead", st.ahead);
    o.set("behind", st.behind);
    o.set("detached", st.detached);
    if (!st.error.empty()) o.set("error", st.error);
    // How many changed paths the list leaves out (see kStatusMaxFiles).
    if (st.filesOmitted > 0) o.set("filesOmitted", st.filesOmitted);
    // How many paths are unmerged: a merge, rebase or cherry-pick stopped
    // on conflicts.
    if (st.conflicts > 0) o.set("conflicts", st.conflicts);
    ksjson::Json files = ksjson::Json::array();
    for (const FileChange& f : st.files) {
        ksjson::Json j = ksjson::Json::object();
        j.set("path", f.path);
        j.set("index", f.index);
        j.set("work", f.work);
        j.set("staged", f.staged);
        j.set("unstaged", f.unstaged);
        j.set("untracked", f.untracked);
        j.set("conflicted", f.conflicted);
        if (f.stagedAdded >= 0) j.set("stagedAdded", f.stagedAdded);
        if (f.stagedRemoved >= 0) j.set("stagedRemoved", f.stagedRemoved);
        if (f.workAdded >= 0) j.set("workAdded", f.workAdded);
        if (f.workRemoved >= 0) j.set("workRemoved", f.workRemoved);
        files.push(std::move(j));
    }
    o.set("files", std::move(files));
    return o;
}

}  // namespace ksgit
