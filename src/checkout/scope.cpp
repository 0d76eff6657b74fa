#include "scope.h"

#include "git.h"
#include "files_before.h"
#include "steps.h"
#include "util.h"

#include <cctype>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace kscheckout {

const std::initializer_list<const char*> kSwitchHooks = {"post-checkout", "reference-transaction"};
const std::initializer_list<const char*> kMergeHooks = {"pre-merge-commit", "prepare-commit-msg", "commit-msg",
                                                        "post-merge", "reference-transaction"};
const std::initializer_list<const char*> kForwardHooks = {"post-merge", "reference-transaction"};

namespace {

// A check of git's that says yes (0), no (1), or could not tell.
enum class Answer { Yes, No, Unknown };

Answer answerOf(const ksproc::Result& r) {
    if (!r.ok || r.timedOut) return Answer::Unknown;
    return r.exitCode == 0 ? Answer::Yes : r.exitCode == 1 ? Answer::No : Answer::Unknown;
}

}  // namespace

bool treeChanges(const std::string& top, const std::string& from, const std::string& to, Scope& scope,
                 std::string& error) {
    // ":<mode> SP <mode> SP <id> SP <id> SP <status> NUL <path> NUL" for each
    // path: from's mode and id first.
    const std::string args = "diff-tree -r -z --no-renames --raw " + ksproc::quote(from) + " " + ksproc::quote(to);
    const ksproc::Result r = ksgit::git(top, args, kLongMs);
    if (!succeeded(r)) {
        error = ksgit::failureLine(r, false, args, kLongMs);
        return false;
    }
    scope.from = from;
    scope.to = to;
    const std::vector<std::string> fields = ksutil::split(r.out, '\0');
    for (size_t i = 0; i + 1 < fields.size(); i += 2) {
        const std::string& path = fields[i + 1];
        const std::vector<std::string> raw = ksutil::split(fields[i], ' ');
        if (path.empty() || raw.size() != 5) continue;
        scope.writes.insert(path);
        if (raw[4] != "D") scope.keeps.insert(path);
        if (raw[0] == ":100644") scope.head[path] = "f" + raw[2];
        if (raw[0] == ":100755") scope.head[path] = "f" + raw[2] + "x";
        if (raw[0] == ":120000") scope.head[path] = "l" + raw[2];
        if (raw[1] == "100644") scope.theirs[path] = "f" + raw[3];
        else if (raw[1] == "100755") scope.theirs[path] = "f" + raw[3] + "x";
        else if (raw[1] == "120000") scope.theirs[path] = "l" + raw[3];
        else if (raw[1] == "160000") scope.theirs[path] = "c" + raw[3];
        else if (raw[4] == "D") scope.theirs[path] = "-";
    }
    return true;
}

bool treeSizes(const std::string& top, const std::string& tree, const std::set<std::string>& paths,
               std::map<std::string, uint64_t>& sizes, std::string& error) {
    // "<mode> SP <type> SP <id> SP+ <size> TAB <path>"
    return listInBatches(
        top, "ls-tree -r -l -z --full-tree " + ksproc::quote(tree), paths,
        [&](const std::string& record) {
            const size_t tab = record.find('\t');
            const std::vector<std::string> f = ksutil::split(record.substr(0, tab), ' ');
            if (tab == std::string::npos || f.size() < 4 || f[1] != "blob") return;
            sizes[f[2]] = std::strtoull(f.back().c_str(), nullptr, 10);
        },
        error, pathAfterTab);
}

bool workOutMerge(const std::string& top, const std::string& head, const std::string& branch, MergeResult& result,
                  std::string& error) {
    // "HEAD" and the branch's name as git's merge names the two sides in
    // its messages; run in the checkout, so it reads the same configuration.
    const std::string args = "merge-tree --write-tree HEAD " + ksproc::quote(branch);
    const ksproc::Result r = ksgit::git(top, args, kLongMs);
    // Exit code 1: merged with conflicts, the tree holding their markers.
    if (!r.ok || r.timedOut || (r.exitCode != 0 && r.exitCode != 1)) {
        error = ksgit::failureLine(r, false, args, kLongMs);
        return false;
    }
    const std::vector<std::string> lines = ksutil::split(r.out, '\n');
    result.tree = lines.empty() ? std::string() : ksutil::trim(lines[0]);
    if (result.tree.size() < 40 || !ksgit::isHash(result.tree.substr(0, 40))) {
        error = ksgit::failureLine(r, false, args, kLongMs);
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
    result.writes.clear();
    result.keeps.clear();
    result.head.clear();
    return treeChanges(top, head, result.tree, result, error);
}

namespace {

// A value of git's boolean settings as git reads it; a name given without
// "= value" is true.
bool gitTrue(const std::string& value, bool given) {
    if (!given) return true;
    std::string lower;
    for (char c : value) lower += char(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "true" || lower == "yes" || lower == "on") return true;
    return !lower.empty() && lower.find_first_not_of("0123456789+-") == std::string::npos &&
           lower.find_first_not_of("0+-") != std::string::npos;
}

}  // namespace

void widen(const std::string& top, Scope& scope, std::initializer_list<const char*> hooks, bool submodules) {
    // The filters and submodule.recurse in one reading of the settings.
    const ksproc::Result settings = ksgit::git(
        top, "config -z --get-regexp " + ksproc::quote("^(filter\\..*\\.(clean|smudge|process)|submodule\\.recurse)$"),
        kGitMs);
    const Answer answer = answerOf(settings);
    bool recurse = false;
    scope.filters = answer == Answer::Unknown;
    for (const std::string& entry : ksutil::split(settings.out, '\0')) {
        if (entry.empty()) continue;
        const size_t nl = entry.find('\n');
        const std::string key = entry.substr(0, nl);
        if (key == "submodule.recurse")
            recurse = gitTrue(nl == std::string::npos ? std::string() : entry.substr(nl + 1), nl != std::string::npos);
        else
            scope.filters = true;
    }
    if (!scope.exact()) return;
    if (answer == Answer::Unknown) {
        scope.wider = "git could not tell its filters";
        return;
    }
    if (scope.filters) {
        scope.wider = "a filter";
        return;
    }
    if (submodules && recurse) {
        scope.wider = "the submodules";
        return;
    }
    if (hooks.size() == 0) return;
    // The hooks folder as git finds it, core.hooksPath included.
    const ksproc::Result where = ksgit::git(top, "rev-parse --git-path hooks", kGitMs);
    std::string folder = succeeded(where) ? ksgit::firstLine(where.out) : std::string();
    if (folder.empty()) {
        scope.wider = "git could not tell where its hooks are";
        return;
    }
    if (folder[0] != '/') folder = ksutil::pathJoin(top, folder);
    for (const char* hook : hooks) {
        const std::string file = folder + "/" + hook;
        struct stat st;
        if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0) {
            scope.wider = std::string("the ") + hook + " hook";
            return;
        }
    }
}

SwitchTarget switchTarget(const std::string& top, const std::string& name) {
    SwitchTarget t;
    // A branch of that name wins over any other meaning of it.
    const ksproc::Result local =
        ksgit::git(top, "rev-parse -q --verify " + ksproc::quote("refs/heads/" + name + "^{commit}"), kGitMs);
    switch (answerOf(local)) {
        case Answer::Yes:
            t.commit = ksgit::firstLine(local.out);
            t.ref = "refs/heads/" + name;
            t.exact = true;
            return t;
        case Answer::No: t.absent = true; break;
        case Answer::Unknown: return t;
    }
    const ksproc::Result revision =
        ksgit::git(top, "rev-parse -q --verify " + ksproc::quote(name + "^{commit}"), kGitMs);
    switch (answerOf(revision)) {
        case Answer::Yes:
            t.commit = ksgit::firstLine(revision.out);
            t.exact = true;
            return t;
        case Answer::No: break;
        case Answer::Unknown: return t;
    }
    // The remote-tracking branches of that name, one per remote as the usual
    // fetch settings name them; with several, checkout.defaultRemote picks.
    const ksproc::Result remotes = ksgit::git(
        top, "for-each-ref --format=" + ksproc::quote("%(refname)%00%(objectname)") + " " +
                 ksproc::quote("refs/remotes/*/" + name),
        kGitMs);
    if (!succeeded(remotes)) return t;
    std::map<std::string, std::string> byRemote;  // remote -> commit
    for (const std::string& line : ksgit::splitLines(remotes.out)) {
        const size_t nul = line.find('\0');
        if (nul == std::string::npos) continue;
        const std::string ref = line.substr(0, nul);
        const std::string remote = ref.substr(13, ref.size() - 13 - name.size() - 1);  // refs/remotes/<remote>/<name>
        if (remote.find('/') == std::string::npos) byRemote[remote] = line.substr(nul + 1);
    }
    std::string chosen;
    if (byRemote.size() == 1) {
        chosen = byRemote.begin()->second;
    } else if (byRemote.size() > 1) {
        const ksproc::Result preferred = ksgit::git(top, "config --get checkout.defaultRemote", kGitMs);
        if (answerOf(preferred) == Answer::Unknown) return t;
        const auto it = byRemote.find(ksgit::firstLine(preferred.out));
        if (it != byRemote.end()) chosen = it->second;
    }
    if (chosen.empty()) return t;
    t.commit = chosen;
    t.ref = "refs/heads/" + name;
    t.made = true;
    return t;
}

}  // namespace kscheckout
