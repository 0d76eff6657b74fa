#include "scope.h"

#include "git.h"
#include "files_before.h"
#include "own_folder.h"
#include "steps.h"
#include "util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kscheckout {

namespace {

// A check of git's that says yes (0), no (1), or could not tell.
enum class Answer { Yes, No, Unknown };

Answer answerOf(const ksproc::Result& r) {
    if (!r.ok || r.timedOut) return Answer::Unknown;
    return r.exitCode == 0 ? Answer::Yes : r.exitCode == 1 ? Answer::No : Answer::Unknown;
}

// Reads diff-tree's raw output into scope's writes, keeps, head and theirs.
void readTreeChanges(const std::string& out, Scope& scope) {
    // ":<mode> SP <mode> SP <id> SP <id> SP <status> NUL <path> NUL" for each
    // path: from's mode and id first.
    const std::vector<std::string> fields = ksutil::split(out, '\0');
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
}

}  // namespace

bool treeChanges(const std::string& top, const std::string& from, const std::string& to, Scope& scope,
                 std::string& error) {
    const std::string args = "diff-tree -r -z --no-renames --raw " + ksproc::quote(from) + " " + ksproc::quote(to);
    const ksproc::Result r = ksgit::git(top, args, kLongMs);
    if (!succeeded(r)) {
        error = ksgit::failureLine(r, false, args, kLongMs);
        return false;
    }
    scope.from = from;
    scope.to = to;
    readTreeChanges(r.out, scope);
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

void readFilters(const std::string& top, Scope& scope) {
    const ksproc::Result settings =
        ksgit::git(top, "config -z --get-regexp " + ksproc::quote("^filter\\..*\\.(clean|smudge|process)$"), kGitMs);
    scope.filters = answerOf(settings) != Answer::No;
}

namespace {

// The settings of the user's that shape which paths a merge writes, and
// how it marks a conflict; copied into the store aside. Only these: a
// setting left out there costs the look-ahead some of its likeness to
// git's merge, never runs anything of the user's.
const char* const kMergeShape = "^(merge\\.(renames|renamelimit|directoryrenames|conflictstyle)|"
                                "diff\\.(renames|renamelimit)|core\\.ignorecase)$";

// A store of the program's own that borrows a checkout's objects: a bare
// git folder with nothing of the user's in it, removed with this.
class StoreAside {
public:
    bool make(const std::string& top, std::string& error) {
        const ksproc::Result objects = ksgit::git(top, "rev-parse --git-path objects", kGitMs);
        std::string borrowed = succeeded(objects) ? ksgit::firstLine(objects.out) : std::string();
        if (borrowed.empty()) {
            error = ksgit::failureLine(objects, false, "rev-parse", kGitMs);
            return false;
        }
        if (borrowed[0] != '/') borrowed = ksutil::pathJoin(top, borrowed);
        folder_ = ksutil::ownFolder(ksutil::Place::Cache, {"merges-aside"});
        if (!folder_) {
            error = folder_.error();
            return false;
        }
        name_ = ksutil::makeUniqueFolderAt(folder_.fd(), "store-");
        if (name_.empty()) {
            error = folder_.path() + ": " + std::strerror(errno);
            return false;
        }
        const int dir = ::openat(folder_.fd(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        bool made = dir >= 0;
        for (const char* sub : {"objects", "objects/info", "refs"})
            made = made && ::mkdirat(dir, sub, 0700) == 0;
        const int info = made ? ::openat(dir, "objects/info", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        made = made && info >= 0 && ksutil::replaceFileAt(info, "alternates", borrowed + "\n", 0600) &&
               ksutil::replaceFileAt(dir, "HEAD", "ref: refs/heads/aside\n", 0600) &&
               ksutil::replaceFileAt(dir, "config", "[core]\n\trepositoryformatversion = 0\n\tbare = true\n", 0600);
        const int saved = errno;
        if (info >= 0) ::close(info);
        if (dir >= 0) ::close(dir);
        if (!made) {
            error = folder_.path() + "/" + name_ + ": " + std::strerror(saved);
            return false;
        }
        path_ = folder_.path() + "/" + name_;
        // The user's settings that shape the merge, given on the command
        // line's side (GIT_CONFIG_*), with no other configuration read.
        const ksproc::Result shape = ksgit::git(top, "config -z --get-regexp " + ksproc::quote(kMergeShape), kGitMs);
        if (answerOf(shape) == Answer::Unknown) {
            error = ksgit::failureLine(shape, false, "config", kGitMs);
            return false;
        }
        int count = 0;
        for (const std::string& entry : ksutil::split(shape.out, '\0')) {
            const size_t nl = entry.find('\n');
            if (entry.empty()) continue;
            const std::string n = std::to_string(count++);
            env_["GIT_CONFIG_KEY_" + n] = entry.substr(0, nl);
            env_["GIT_CONFIG_VALUE_" + n] = nl == std::string::npos ? std::string("true") : entry.substr(nl + 1);
        }
        env_["GIT_CONFIG_COUNT"] = std::to_string(count);
        env_["GIT_DIR"] = path_;
        env_["GIT_CONFIG_NOSYSTEM"] = "1";
        env_["GIT_CONFIG_GLOBAL"] = "/dev/null";
        env_["GIT_CONFIG_PARAMETERS"] = "";
        env_["GIT_ATTR_NOSYSTEM"] = "1";
        return true;
    }
    ~StoreAside() {
        if (!name_.empty()) ksutil::removeTreeAt(folder_.fd(), name_, [] { return false; });
    }

    ksproc::Result git(const std::string& args) const {
        ksproc::Options o = ksgit::messageOptions(kLongMs);
        for (const auto& e : env_) o.env[e.first] = e.second;
        return ksgit::git(path_, args, o);
    }

private:
    ksutil::OwnFolder folder_;
    std::string name_, path_;
    std::map<std::string, std::string> env_;
};

}  // namespace

bool workOutMergeAside(const std::string& top, const std::string& head, const std::string& theirs,
                       MergeResult& result, std::string& error) {
    StoreAside aside;
    if (!aside.make(top, error)) {
        error = "the merge could not be worked out aside: " + error;
        return false;
    }
    const std::string args = "merge-tree --write-tree " + ksproc::quote(head) + " " + ksproc::quote(theirs);
    const ksproc::Result r = aside.git(args);
    if (!r.ok || r.timedOut || (r.exitCode != 0 && r.exitCode != 1)) {
        error = ksgit::failureLine(r, false, args, kLongMs);
        return false;
    }
    const std::string tree = ksutil::trim(ksgit::firstLine(r.out));
    if (tree.size() < 40 || !ksgit::isHash(tree.substr(0, 40))) {
        error = "git merge-tree gave no tree";
        return false;
    }
    result = MergeResult();
    result.conflict = r.exitCode == 1 ? ksgit::conflictLine(r) : std::string();
    const std::string diff = "diff-tree -r -z --no-renames --raw " + ksproc::quote(head) + " " + tree.substr(0, 40);
    const ksproc::Result changed = aside.git(diff);
    if (!succeeded(changed)) {
        error = ksgit::failureLine(changed, false, diff, kLongMs);
        return false;
    }
    readTreeChanges(changed.out, result);
    // Its tree is not in the checkout's store.
    result.from.clear();
    result.to.clear();
    return true;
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
