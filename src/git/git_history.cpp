// History: the log, the graph of every ref with the branches and tags, and
// one commit in full with its changed files and line counts.
#include "git.h"

#include "util.h"

#include <algorithm>
#include <climits>
#include <string_view>

namespace ksgit {

namespace {

const char kUnit = '\x1f';

bool succeeded(const ksproc::Result& r) { return r.ok && r.exitCode == 0; }

// A pretty format whose placeholders are separated by 0x1F, quoted for the
// shell as one argument.
std::string prettyFormat(std::initializer_list<const char*> placeholders) {
    std::string format = "--pretty=format:";
    bool first = true;
    for (const char* p : placeholders) {
        if (!first) format += kUnit;
        format += p;
        first = false;
    }
    return ksproc::quote(format);
}

int toInt(const std::string& text) {
    int64_t n = toNumber(text);
    return n > INT_MAX || n < INT_MIN ? 0 : int(n);
}

// The number right after `label` in a tracking text ("[ahead 2, behind 1]").
int countAfter(const std::string& text, const char* label) {
    size_t at = text.find(label);
    if (at == std::string::npos) return 0;
    return toInt(text.substr(at + std::string(label).size()));
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& piece : ksutil::split(text, ' '))
        if (!piece.empty()) out.push_back(piece);
    return out;
}

// A negative count means "no limit" to git: one request could then read a
// whole history into memory.
int logCount(int count) { return count < 0 || count > kHistoryMaxCount ? kHistoryMaxCount : count; }

int graphCount(int count) { return count < 1 ? 1 : count > kHistoryMaxCount ? kHistoryMaxCount : count; }

}  // namespace

// ---- the log ---------------------------------------------------------------

std::vector<Commit> parseLog(const std::string& output) {
    std::vector<Commit> commits;
    for (const std::string& line : splitLines(output)) {
        std::vector<std::string> f = ksutil::split(line, kUnit);
        if (f.size() < 5) continue;
        Commit c;
        c.hash = f[0];
        c.shortHash = f[1];
        c.author = f[2];
        c.date = f[3];
        c.subject = f[4];
        if (f.size() > 5) c.refs = f[5];
        commits.push_back(std::move(c));
    }
    return commits;
}

std::vector<Commit> log(const std::string& root, int count, const std::string& path) {
    std::string args = "log --max-count=" + std::to_string(logCount(count)) + " --date=relative " +
                       prettyFormat({"%H", "%h", "%an", "%ad", "%s", "%D"});
    if (!path.empty()) args += " -- " + literalPath(path);
    ksproc::Result r = git(root, args, kLogTimeoutMs);
    if (!succeeded(r)) return {};
    return parseLog(r.out);
}

// ---- the graph -------------------------------------------------------------

namespace {

// The fields of a line, split at 0x1F; empty fields kept.
std::vector<std::string_view> unitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
        const size_t at = line.find(kUnit, start);
        fields.push_back(line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return fields;
        start = at + 1;
    }
}

// A line of git's listing as splitLines gives it: one trailing CR removed;
// false for an empty line.
bool trimLine(std::string_view& line, bool cut) {
    if (!cut && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    return !line.empty();
}

// A text cut short by a line cap, without the start of a character its cut
// left at the end.
std::string cutText(std::string_view text) {
    std::string out;
    ksutil::Utf8Stream utf8;
    utf8.feed(text.data(), text.size(), out);
    return out;
}

// Keeps the first kCommitMaxRefNames names of a decoration ("HEAD -> main,
// tag: v1, origin/main"; a ref name holds no blank, so ", " only ever
// separates two) and gives how many it left out. A decoration that a line
// cap cut short ends in a name that may be cut too: it is never shown.
int64_t keepRefNames(std::string_view decoration, bool cut, std::string& kept) {
    size_t end = 0, names = 0;
    int64_t omitted = 0;
    for (size_t start = 0; start <= decoration.size();) {
        size_t sep = decoration.find(", ", start);
        const bool last = sep == std::string_view::npos;
        if (last) sep = decoration.size();
        if (last && cut) {
            if (start < decoration.size()) ++omitted;
        }
        else if (names < kCommitMaxRefNames)
            ++names, end = sep;
        else
            ++omitted;
        if (last) break;
        start = sep + 2;
    }
    kept = std::string(decoration.substr(0, end));
    return omitted;
}

// Reads "log --all" lines as they arrive into graph commits.
class GraphReader {
public:
    explicit GraphReader(std::vector<GraphCommit>& commits) : commits_(commits) {}

    void line(std::string_view text, bool cut) {
        if (!trimLine(text, cut)) return;
        std::vector<std::string_view> f = unitFields(text);
        if (f.size() < 7) return;
        GraphCommit c;
        c.hash = std::string(f[0]);
        c.shortHash = std::string(f[1]);
        c.parents = words(std::string(f[2]));
        c.author = std::string(f[3]);
        c.email = std::string(f[4]);
        c.time = toNumber(std::string(f[5]));
        // A line cut in its subject has no decoration.
        c.subject = cut && f.size() == 7 ? cutText(f[6]) : std::string(f[6]);
        if (f.size() > 7) c.refsOmitted = keepRefNames(f[7], cut, c.refs);
        commits_.push_back(std::move(c));
    }

private:
    std::vector<GraphCommit>& commits_;
};

// Reads "for-each-ref" lines as they arrive, keeping the first
// kGraphMaxRefs refs and counting the rest; the checked-out branch is kept
// wherever it comes.
class RefsReader {
public:
    explicit RefsReader(RefList& list) : list_(list) {}

    void line(std::string_view text, bool cut) {
        if (!trimLine(text, cut)) return;
        if (std::count(text.begin(), text.end(), kUnit) < 7) return;  // fewer than 8 fields
        const std::string_view full = text.substr(0, text.find(kUnit));
        const char* kind = full.substr(0, 11) == "refs/heads/" ? "local"
                           : full.substr(0, 13) == "refs/remotes/" ? "remote"
                                                                    : "tag";
        // A remote's default-branch pointer is an alias, not a branch.
        if (std::string_view(kind) == "remote" && full.size() >= 5 && full.substr(full.size() - 5) == "/HEAD") return;
        std::vector<std::string_view> f = unitFields(text);
        const bool current = ksutil::trim(std::string(f[2])) == "*";
        if (list_.refs.size() >= kGraphMaxRefs && !current) {
            ++list_.omitted;
            return;
        }
        RefInfo ref;
        ref.name = std::string(f[1]);
        ref.kind = kind;
        ref.current = current;
        ref.upstream = std::string(f[3]);
        const std::string track(f[4]);
        ref.ahead = countAfter(track, "ahead ");
        ref.behind = countAfter(track, "behind ");
        ref.hash = std::string(!f[6].empty() ? f[6] : f[5]);
        ref.time = toNumber(std::string(f[7]));
        if (f.size() > 8) ref.subject = cut ? cutText(f[8]) : std::string(f[8]);
        list_.refs.push_back(std::move(ref));
    }

private:
    RefList& list_;
};

}  // namespace

std::vector<GraphCommit> parseGraph(const std::string& output) {
    std::vector<GraphCommit> commits;
    GraphReader reader(commits);
    RecordReader lines('\n', kGraphLineCap, [&](std::string_view line, bool cut) { reader.line(line, cut); });
    lines.feed(output.data(), output.size());
    lines.finish();
    return commits;
}

std::vector<GraphCommit> graph(const std::string& root, int count) {
    std::string args = "log --all --date-order --max-count=" + std::to_string(graphCount(count)) + " " +
                       prettyFormat({"%H", "%h", "%P", "%an", "%ae", "%at", "%s", "%D"});
    // Read as it arrives: a commit that many refs point at carries a
    // decoration of every name, which is cut down line by line.
    std::vector<GraphCommit> commits;
    GraphReader reader(commits);
    RecordReader lines('\n', kGraphLineCap, [&](std::string_view line, bool cut) { reader.line(line, cut); });
    ksproc::Options o = lines.feeding(kGraphTimeoutMs, kGitOutputCap);
    ksproc::Result r = git(root, args, o);
    if (!succeeded(r)) return {};
    lines.finish();
    return commits;
}

// ---- the refs --------------------------------------------------------------

std::vector<RefInfo> parseRefs(const std::string& output) {
    RefList list;
    RefsReader reader(list);
    RecordReader lines('\n', kRefLineCap, [&](std::string_view line, bool cut) { reader.line(line, cut); });
    lines.feed(output.data(), output.size());
    lines.finish();
    return std::move(list.refs);
}

RefList refs(const std::string& root) {
    // Quoted as one argument: the parentheses are shell syntax; git turns
    // each %1f into the separator byte.
    const std::string format =
        "--format=%(refname)%1f%(refname:short)%1f%(HEAD)%1f%(upstream:short)%1f%(upstream:track)"
        "%1f%(objectname)%1f%(*objectname)"
        "%1f%(if)%(creatordate)%(then)%(creatordate:unix)%(else)%(*committerdate:unix)%(end)"
        "%1f%(contents:subject)";
    // Read as it arrives: past the first kGraphMaxRefs, refs are only counted.
    // Newest first by the date each ref stands for, which is also the date
    // shown: an annotated tag has no committer date of its own (it would
    // sort last, be the first cut and show as 0), while its creator date is
    // the tag's; a branch's or a plain tag's is its commit's. A tag made
    // without a tagger line (old ones are) shows its commit's date.
    RefList list;
    RefsReader reader(list);
    RecordReader lines('\n', kRefLineCap, [&](std::string_view line, bool cut) { reader.line(line, cut); });
    ksproc::Options o = lines.feeding(kRefsTimeoutMs, kGitOutputCap);
    ksproc::Result r = git(root, "for-each-ref --sort=-creatordate " + ksproc::quote(format) +
                                     " refs/heads refs/remotes refs/tags",
                           o);
    if (!succeeded(r)) return {};
    lines.finish();
    return list;
}

// ---- one commit ------------------------------------------------------------

bool parseShow(const std::string& output, CommitDetail& detail, std::string& error) {
    std::vector<std::string> f = ksutil::split(output, kUnit);
    if (f.size() < 8) {
        error = "unexpected output from git show";
        return false;
    }
    detail.hash = f[0];
    detail.parents = words(f[1]);
    detail.author = f[2];
    detail.email = f[3];
    detail.time = toNumber(f[4]);
    detail.committer = f[5];
    detail.refs = f[6];
    // A message that holds the separator byte itself was cut apart: mend it.
    std::string message = f[7];
    for (size_t i = 8; i < f.size(); ++i) message += kUnit + f[i];
    detail.message = ksutil::trim(message);
    return true;
}

void parseNameStatus(const std::string& output, std::vector<CommitFile>& files) {
    // "M NUL path NUL", a rename or copy "R100 NUL old NUL new NUL": names
    // exactly as on disk, whatever bytes they hold.
    const std::vector<std::string> f = ksutil::split(output, '\0');
    for (size_t i = 0; i < f.size();) {
        const std::string& code = f[i++];
        if (code.empty() || i >= f.size()) continue;
        CommitFile file;
        file.status = code.substr(0, 1);
        if (file.status == "R" || file.status == "C") {
            if (i + 1 >= f.size()) break;
            file.oldPath = f[i++];
        }
        file.path = f[i++];
        if (!file.path.empty()) files.push_back(std::move(file));
    }
}

void applyNumstat(const std::string& output, std::vector<CommitFile>& files) {
    const LineCountTable counts = parseNumstat(output);
    for (CommitFile& file : files) {
        const auto found = counts.find(file.path);
        if (found == counts.end()) continue;
        file.additions = found->second.added;
        file.deletions = found->second.removed;
    }
}

bool commitDetail(const std::string& root, const std::string& id, CommitDetail& detail, std::string& error) {
    if (!isHash(id)) {
        error = "not a commit id";
        return false;
    }
    // "--" after the id: a file named like the id cannot make it ambiguous.
    ksproc::Result r = git(root,
                           "show -s " + ksproc::quote("--format=%H%x1f%P%x1f%an%x1f%ae%x1f%at%x1f%cn%x1f%D%x1f%B") +
                               " " + id + " --",
                           kDetailTimeoutMs);
    if (!succeeded(r)) {
        error = ksutil::trim(r.err);
        return false;
    }
    if (!parseShow(r.out, detail, error)) return false;

    // A merge is shown against its first parent only.
    std::string base = detail.parents.empty() ? "--root " + id : ksproc::quote(detail.parents[0]) + " " + id;
    ksproc::Result names = git(root, "diff-tree --no-commit-id -r -M -z --name-status " + base + " --", kDetailTimeoutMs);
    ksproc::Result counts = git(root, "diff-tree --no-commit-id -r -M -z --numstat " + base + " --", kDetailTimeoutMs);
    parseNameStatus(names.out, detail.files);
    applyNumstat(counts.out, detail.files);
    return true;
}

}  // namespace ksgit
