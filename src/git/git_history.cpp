// History: the log, the graph of every ref with the branches and tags, and
// one commit in full with its changed files and line counts.
#include "git.h"

#include "util.h"

#include <climits>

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

std::vector<GraphCommit> parseGraph(const std::string& output) {
    std::vector<GraphCommit> commits;
    for (const std::string& line : splitLines(output)) {
        std::vector<std::string> f = ksutil::split(line, kUnit);
        if (f.size() < 7) continue;
        GraphCommit c;
        c.hash = f[0];
        c.shortHash = f[1];
        c.parents = words(f[2]);
        c.author = f[3];
        c.email = f[4];
        c.time = toNumber(f[5]);
        c.subject = f[6];
        if (f.size() > 7) c.refs = f[7];
        commits.push_back(std::move(c));
    }
    return commits;
}

std::vector<GraphCommit> graph(const std::string& root, int count) {
    std::string args = "log --all --date-order --max-count=" + std::to_string(graphCount(count)) + " " +
                       prettyFormat({"%H", "%h", "%P", "%an", "%ae", "%at", "%s", "%D"});
    ksproc::Result r = git(root, args, kGraphTimeoutMs);
    if (!succeeded(r)) return {};
    return parseGraph(r.out);
}

// ---- the refs --------------------------------------------------------------

std::vector<RefInfo> parseRefs(const std::string& output) {
    std::vector<RefInfo> refs;
    for (const std::string& line : splitLines(output)) {
        std::vector<std::string> f = ksutil::split(line, kUnit);
        if (f.size() < 8) continue;
        const std::string& full = f[0];
        RefInfo ref;
        ref.name = f[1];
        if (ksutil::startsWith(full, "refs/heads/"))
            ref.kind = "local";
        else if (ksutil::startsWith(full, "refs/remotes/"))
            ref.kind = "remote";
        else
            ref.kind = "tag";
        // A remote's default-branch pointer is an alias, not a branch.
        if (ref.kind == "remote" && full.size() >= 5 && full.compare(full.size() - 5, 5, "/HEAD") == 0) continue;
        ref.current = ksutil::trim(f[2]) == "*";
        ref.upstream = f[3];
        ref.ahead = countAfter(f[4], "ahead ");
        ref.behind = countAfter(f[4], "behind ");
        ref.hash = !f[6].empty() ? f[6] : f[5];
        ref.time = toNumber(f[7]);
        if (f.size() > 8) ref.subject = f[8];
        refs.push_back(std::move(ref));
    }
    return refs;
}

std::vector<RefInfo> refs(const std::string& root) {
    // Quoted as one argument: the parentheses are shell syntax; git turns
    // each %1f into the separator byte.
    const std::string format =
        "--format=%(refname)%1f%(refname:short)%1f%(HEAD)%1f%(upstream:short)%1f%(upstream:track)"
        "%1f%(objectname)%1f%(*objectname)%1f%(committerdate:unix)%1f%(contents:subject)";
    ksproc::Result r = git(root, "for-each-ref --sort=-committerdate " + ksproc::quote(format) +
                                     " refs/heads refs/remotes refs/tags",
                           kRefsTimeoutMs);
    if (!succeeded(r)) return {};
    return parseRefs(r.out);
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
    for (const std::string& line : splitLines(output)) {
        std::vector<std::string> f = ksutil::split(line, '\t');
        if (f.size() < 2 || f[0].empty()) continue;
        CommitFile file;
        file.status = f[0].substr(0, 1);
        if ((file.status == "R" || file.status == "C") && f.size() >= 3) {
            file.oldPath = f[1];
            file.path = f[2];
        } else {
            file.path = f[1];
        }
        files.push_back(std::move(file));
    }
}

std::string numstatPath(const std::string& text) {
    size_t arrow = text.find(" => ");
    if (arrow == std::string::npos) return text;
    size_t open = text.find('{');
    size_t close = text.find('}');
    if (open != std::string::npos && open < arrow && close != std::string::npos) {
        std::string path = text.substr(0, open);
        if (close > arrow + 4) path += text.substr(arrow + 4, close - (arrow + 4));
        path += text.substr(close + 1);
        size_t doubled = path.find("//");
        if (doubled != std::string::npos) path.erase(doubled, 1);
        return path;
    }
    return text.substr(arrow + 4);
}

void applyNumstat(const std::string& output, std::vector<CommitFile>& files) {
    for (const std::string& line : splitLines(output)) {
        std::vector<std::string> f = ksutil::split(line, '\t');
        if (f.size() < 3) continue;
        const std::string path = numstatPath(f.back());
        for (CommitFile& file : files) {
            if (file.path != path) continue;
            file.additions = f[0] == "-" ? -1 : toInt(f[0]);
            file.deletions = f[1] == "-" ? -1 : toInt(f[1]);
            break;
        }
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
    ksproc::Result names = git(root, "diff-tree --no-commit-id -r -M --name-status " + base + " --", kDetailTimeoutMs);
    ksproc::Result counts = git(root, "diff-tree --no-commit-id -r -M --numstat " + base + " --", kDetailTimeoutMs);
    parseNameStatus(names.out, detail.files);
    applyNumstat(counts.out, detail.files);
    return true;
}

}  // namespace ksgit
