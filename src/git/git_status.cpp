// Working-tree status with line counts.
#include "git.h"

#include "util.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace ksgit {

namespace {

// Records of git's -z output: cut at every NUL; a final NUL adds none.
std::vector<std::string> nulRecords(const std::string& output) {
    std::vector<std::string> records;
    if (output.empty()) return records;
    size_t start = 0;
    for (;;) {
        size_t nul = output.find('\0', start);
        if (nul == std::string::npos) {
            records.push_back(output.substr(start));
            break;
        }
        records.push_back(output.substr(start, nul - start));
        start = nul + 1;
        if (start == output.size()) break;
    }
    return records;
}

// An int read like the standard string-to-int conversion; false without
// digits or out of range.
bool readInt(const std::string& text, int& out) {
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

// The text after the n-th space of line; false when there are fewer.
bool afterSpaces(const std::string& line, int n, std::string& rest) {
    size_t pos = 0;
    for (int i = 0; i < n; ++i) {
        size_t sp = line.find(' ', pos);
        if (sp == std::string::npos) return false;
        pos = sp + 1;
    }
    rest = line.substr(pos);
    return true;
}

// The XY field of an ordinary or renamed entry into change; false when the
// record has fewer than `fields` space-separated pieces.
bool readXY(const std::string& record, size_t fields, FileChange& change) {
    std::vector<std::string> pieces = ksutil::split(record, ' ');
    if (pieces.size() < fields) return false;
    const std::string& xy = pieces[1];
    change.index = xy.substr(0, 1);
    change.work = xy.size() > 1 ? xy.substr(1, 1) : std::string();
    change.staged = change.index != ".";
    change.unstaged = change.work != ".";
    return true;
}

}  // namespace

void parseStatus(const std::string& output, Status& st) {
    // -z output: paths are the real names (nothing quoted or escaped), and a
    // rename's old path is a record of its own after the entry.
    std::vector<std::string> records = nulRecords(output);
    for (size_t i = 0; i < records.size(); ++i) {
        const std::string& rec = records[i];
        FileChange change;
        if (ksutil::startsWith(rec, "# branch.head ")) {
            st.branch = rec.substr(14);
            st.detached = st.branch == "(detached)";
        } else if (ksutil::startsWith(rec, "# branch.upstream ")) {
            st.upstream = rec.substr(18);
        } else if (ksutil::startsWith(rec, "# branch.ab ")) {
            std::string ab = rec.substr(12);
            size_t sp = ab.find(' ');
            if (sp == std::string::npos) continue;
            int ahead = 0, behind = 0;
            if (!readInt(ab.substr(1, sp - 1), ahead)) continue;
            st.ahead = ahead;
            if (readInt(sp + 2 <= ab.size() ? ab.substr(sp + 2) : std::string(), behind)) st.behind = behind;
        } else if (ksutil::startsWith(rec, "1 ")) {
            if (!readXY(rec, 9, change) || !afterSpaces(rec, 8, change.path)) continue;
            st.files.push_back(change);
        } else if (ksutil::startsWith(rec, "2 ")) {
            // The next record is the path the file had before: not shown.
            size_t entry = i++;
            if (!readXY(records[entry], 10, change) || !afterSpaces(records[entry], 9, change.path)) continue;
            st.files.push_back(change);
        } else if (ksutil::startsWith(rec, "u ")) {
            if (!afterSpaces(rec, 10, change.path)) continue;
            change.index = change.work = "U";
            change.conflicted = change.unstaged = true;
            st.files.push_back(change);
        } else if (ksutil::startsWith(rec, "? ")) {
            change.path = rec.substr(2);
            // A save's temporary file is never offered for a commit.
            if (ksutil::isSaveTempName(ksutil::baseName(change.path))) continue;
            change.index = ".";
            change.work = "?";
            change.unstaged = change.untracked = true;
            st.files.push_back(change);
        }
    }
    // std::string compares bytes as unsigned values; a prefix sorts first.
    std::stable_sort(st.files.begin(), st.files.end(),
                     [](const FileChange& a, const FileChange& b) { return a.path < b.path; });
}

Status status(const std::string& root) {
    Status st;
    if (root.empty()) return st;
    if (!available()) {
        st.error = "git was not found on PATH.";
        return st;
    }
    ksproc::Options o;
    o.timeoutMs = kStatusTimeoutMs;
    o.out = {kStatusOutputCap, ksproc::OverCap::Stop};
    const std::string args = "status --porcelain=v2 --branch --untracked-files=all -z";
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
    st.isRepo = true;
    st.root = root;
    parseStatus(r.out, st);
    return st;
}

LineCountTable parseNumstat(const std::string& output) {
    LineCountTable table;
    std::vector<std::string> records = nulRecords(output);
    for (size_t i = 0; i < records.size(); ++i) {
        const std::string& rec = records[i];
        size_t t1 = rec.find('\t');
        if (t1 == std::string::npos) continue;
        size_t t2 = rec.find('\t', t1 + 1);
        if (t2 == std::string::npos) continue;
        LineCount c;
        std::string added = rec.substr(0, t1), removed = rec.substr(t1 + 1, t2 - t1 - 1);
        if (added == "-" || !readInt(added, c.added)) c.added = -1;
        if (removed == "-" || !readInt(removed, c.removed)) c.removed = -1;
        std::string path = rec.substr(t2 + 1);
        // A rename or copy: the old and the new path follow as two records.
        if (path.empty() && i + 2 < records.size()) {
            path = records[i + 2];
            i += 2;
        }
        table[path] = c;
    }
    return table;
}

LineCountTable numstat(const std::string& root, bool cached) {
    std::string args = "diff --numstat -z --no-color --no-ext-diff";
    if (cached) args += " --cached";
    ksproc::Result r = git(root, args, kNumstatTimeoutMs);
    if (!r.ok || r.exitCode != 0) return LineCountTable();
    return parseNumstat(r.out);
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
    LineCountTable staged, work;
    std::thread stagedThread;
    try {
        stagedThread = std::thread([&] { staged = numstat(root, true); });
    } catch (const std::system_error&) {
        staged = numstat(root, true);  // no thread to be had: one after the other
    }
    work = numstat(root, false);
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
