#include "kept_stores.h"

#include "dispatch.h"
#include "dispatch_git.h"
#include "git.h"
#include "util.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

namespace ksdispatch {

namespace {

// The most folders one reply names; the rest are counted.
constexpr size_t kFoldersShown = ksgit::kConflictNamesShown;

// A git run on the store gitDir alone: its checkout may be gone or
// elsewhere, and git would refuse to start without it.
ksproc::Result inStore(const std::string& gitDir, const std::string& args, const std::string& input = std::string()) {
    return ksgit::git(std::string(), "--git-dir=" + ksproc::quote(gitDir) + " --work-tree=" + ksproc::quote(gitDir) +
                                         " " + args, kGitMs, input);
}

bool isFolder(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A git store: what git itself looks for in a git folder.
bool isStore(const std::string& path) {
    struct stat st;
    return isFolder(path) && isFolder(path + "/objects") && ::lstat((path + "/HEAD").c_str(), &st) == 0;
}

// The folders in folder, links left out.
std::vector<std::string> subfolders(const std::string& folder) {
    std::vector<std::string> names;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return names;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return names;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && isFolder(folder + "/" + name)) names.push_back(name);
    }
    ::closedir(d);
    return names;
}

// The stores below modules (a git folder's "modules"), by their path from
// there: a submodule's name may hold "/", and a submodule's store keeps
// those of its own submodules in its own "modules".
void storesBelow(const std::string& modules, const std::string& prefix, std::vector<std::string>& keys) {
    for (const std::string& name : subfolders(modules)) {
        const std::string path = modules + "/" + name;
        if (isStore(path)) {
            keys.push_back(prefix + name);
            storesBelow(path + "/modules", prefix + name + "/modules/", keys);
        } else {
            storesBelow(path, prefix + name + "/", keys);
        }
    }
}

bool isObjectId(const std::string& id) {
    if (id.size() != 40 && id.size() != 64) return false;
    for (const char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return id.find_first_not_of('0') != std::string::npos;
}

// The ids a reflog names, newest last: "<old> SP <new> SP <who> TAB <message>".
std::vector<std::string> reflogIds(const std::string& file) {
    std::vector<std::string> ids;
    std::string text;
    if (!ksutil::readFileRaw(file, text)) return ids;
    for (const std::string& line : ksutil::split(text, '\n')) {
        const std::vector<std::string> fields = ksutil::split(line.substr(0, line.find('\t')), ' ');
        if (fields.size() > 1 && isObjectId(fields[1])) ids.push_back(fields[1]);
    }
    return ids;
}

// Every reflog of the store gitDir (files below "logs"), by ref name.
void reflogs(const std::string& logs, const std::string& name, std::map<std::string, std::vector<std::string>>& out) {
    for (const std::string& sub : subfolders(logs)) reflogs(logs + "/" + sub, name + sub + "/", out);
    const int fd = ::open(logs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    std::vector<std::string> files;
    while (const dirent* e = ::readdir(d)) {
        const std::string entry = e->d_name;
        struct stat st;
        if (::lstat((logs + "/" + entry).c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(entry);
    }
    ::closedir(d);
    for (const std::string& f : files) out[name + f] = reflogIds(logs + "/" + f);
}

// "<id> <type> <size>" for each id the store holds.
bool objectTypes(const std::string& gitDir, const std::set<std::string>& ids, std::map<std::string, std::string>& types,
                 std::string& error) {
    if (ids.empty()) return true;
    std::string input;
    for (const std::string& id : ids) input += id + "\n";
    const ksproc::Result r = inStore(gitDir, "cat-file --batch-check", input);
    if (!succeeded(r)) {
        error = failureLine(r, false, "cat-file", kGitMs);
        return false;
    }
    for (const std::string& line : ksgit::splitLines(r.out)) {
        const std::vector<std::string> fields = ksutil::split(line, ' ');
        if (fields.size() == 3 && fields[1] != "missing") types[fields[0]] = fields[1];
    }
    return true;
}

// The refs of a store: name -> the object it names.
bool refsOf(const std::string& gitDir, const std::string& pattern, std::map<std::string, std::string>& refs,
            std::string& error) {
    const std::string args = "for-each-ref --format=" + ksproc::quote("%(objectname) %(refname)") +
                             (pattern.empty() ? std::string() : " " + ksproc::quote(pattern));
    const ksproc::Result r = inStore(gitDir, args, std::string());
    if (!succeeded(r)) {
        error = failureLine(r, false, "for-each-ref", kGitMs);
        return false;
    }
    for (const std::string& line : ksgit::splitLines(r.out)) {
        const size_t sp = line.find(' ');
        if (sp != std::string::npos) refs[line.substr(sp + 1)] = line.substr(0, sp);
    }
    return true;
}

// Which of the commits `from` reaches (in the store gitDir) are not
// reached from `not`.
bool reachedOnlyFrom(const std::string& gitDir, const std::set<std::string>& from, const std::set<std::string>& not_,
                     std::set<std::string>& out, std::string& error) {
    if (from.empty()) return true;
    std::string input;
    for (const std::string& id : from) input += id + "\n";
    for (const std::string& id : not_) input += "^" + id + "\n";
    const ksproc::Result r = inStore(gitDir, "rev-list --stdin", input);
    if (!succeeded(r)) {
        error = failureLine(r, false, "rev-list", kGitMs);
        return false;
    }
    for (const std::string& line : ksgit::splitLines(r.out))
        if (from.count(line)) out.insert(line);
    return true;
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return text;
}

std::string someOf(const std::vector<std::string>& names) {
    std::vector<std::string> shown;
    for (size_t i = 0; i < names.size() && i < kFoldersShown; ++i) shown.push_back(ksutil::validUtf8(names[i]));
    if (names.size() > kFoldersShown) shown.push_back(std::to_string(names.size() - kFoldersShown) + " more");
    return listed(shown);
}

// What a checkout holds that no commit does: changed files, untracked ones.
bool uncommitted(const std::string& checkout, std::vector<std::string>& holds, std::string& error) {
    const std::string args = "status --porcelain -z --untracked-files=normal --ignore-submodules=none";
    const ksproc::Result r = ksgit::git(checkout, args, kGitMs);
    if (!succeeded(r)) {
        error = failureLine(r, false, "status", kGitMs);
        return false;
    }
    std::vector<std::string> changed, untracked;
    const std::vector<std::string> records = ksutil::split(r.out, '\0');
    for (size_t i = 0; i < records.size(); ++i) {
        const std::string& rec = records[i];
        if (rec.size() < 4) continue;
        if (rec.compare(0, 2, "??") == 0) {
            untracked.push_back(rec.substr(3));
            continue;
        }
        changed.push_back(rec.substr(3));
        if (rec[0] == 'R' || rec[0] == 'C') ++i;  // the name it came from follows
    }
    if (!changed.empty()) holds.push_back("uncommitted changes (" + someOf(changed) + ")");
    if (!untracked.empty()) holds.push_back("untracked files (" + someOf(untracked) + ")");
    return true;
}

// What the store gitDir holds that none of the user's stores does, in
// words: its branches, tags, notes and other refs, its stash entries, the
// commits only its reflogs name, a detached HEAD. What its remote-tracking
// refs reach is its remote's too; with headKept, what its HEAD reaches is
// taken as kept (it is fetched into the user's store), and missingHead is
// the commit HEAD is at when none of the user's stores holds it.
bool onlyInStore(const std::string& gitDir, const std::vector<std::string>& users, bool headKept,
                 std::vector<std::string>& holds, std::string& missingHead, std::string& error) {
    std::map<std::string, std::string> refs;
    if (!refsOf(gitDir, std::string(), refs, error)) return false;
    std::string head;
    const ksproc::Result h = inStore(gitDir, "rev-parse -q --verify HEAD");
    if (succeeded(h)) head = firstLine(h.out);
    const bool detached = answeredOne(inStore(gitDir, "symbolic-ref -q HEAD"));
    std::map<std::string, std::vector<std::string>> logs;
    reflogs(gitDir + "/logs", std::string(), logs);

    std::set<std::string> ids;
    for (const auto& ref : refs) ids.insert(ref.second);
    if (!head.empty()) ids.insert(head);
    for (const auto& log : logs) ids.insert(log.second.begin(), log.second.end());
    std::map<std::string, std::string> types;  // what the store itself holds
    if (!objectTypes(gitDir, ids, types, error)) return false;
    std::set<std::string> missing;  // held here, and by no store of the user's
    for (const auto& t : types) missing.insert(t.first);
    std::map<std::string, std::string> userTags;
    for (const std::string& store : users) {
        std::map<std::string, std::string> found;
        if (!objectTypes(store, missing, found, error)) return false;
        for (const auto& f : found) missing.erase(f.first);
        if (!refsOf(store, "refs/tags", userTags, error)) return false;
    }
    missingHead = !head.empty() && missing.count(head) ? head : std::string();
    std::set<std::string> commits, kept;
    for (const std::string& id : missing)
        if (types[id] == "commit") commits.insert(id);
    for (const auto& ref : refs)
        if (ksutil::startsWith(ref.first, "refs/remotes/")) kept.insert(ref.second);
    if (headKept && !head.empty()) kept.insert(head);
    std::set<std::string> beyond;  // the missing commits nothing kept reaches
    if (kept.empty())
        beyond = commits;
    else if (!reachedOnlyFrom(gitDir, commits, kept, beyond, error))
        return false;
    const auto lost = [&](const std::string& id) {
        const auto type = types.find(id);
        return missing.count(id) && (type == types.end() || type->second != "commit" || beyond.count(id));
    };

    if (detached && !head.empty() && lost(head)) holds.push_back("a detached HEAD at " + head.substr(0, 12));
    std::set<std::string> tips;
    for (const auto& ref : refs) {
        tips.insert(ref.second);
        const std::string& name = ref.first;
        if (ksutil::startsWith(name, "refs/remotes/") || name == "refs/stash") continue;
        const std::string shown = ksutil::validUtf8(name);
        if (ksutil::startsWith(name, "refs/tags/")) {
            const auto it = userTags.find(name);
            if (it == userTags.end() || it->second != ref.second) holds.push_back("the tag " + shown.substr(10));
        } else if (lost(ref.second)) {
            if (ksutil::startsWith(name, "refs/heads/"))
                holds.push_back("the branch " + shown.substr(11));
            else if (ksutil::startsWith(name, "refs/notes/"))
                holds.push_back("the notes " + shown.substr(11));
            else
                holds.push_back("the ref " + shown);
        }
    }
    // Stash entries: the stash ref's reflog, newest first in git's list.
    std::set<std::string> stashed;
    const auto stashLog = logs.find("refs/stash");
    if (stashLog != logs.end()) stashed.insert(stashLog->second.begin(), stashLog->second.end());
    if (refs.count("refs/stash")) stashed.insert(refs["refs/stash"]);
    size_t stashLost = 0;
    for (const std::string& id : stashed) stashLost += missing.count(id);
    if (stashLost == 1) holds.push_back("a stash entry");
    if (stashLost > 1) holds.push_back(std::to_string(stashLost) + " stash entries");
    // Commits a reflog alone names (an amended or reset commit): those no
    // ref or HEAD reaches.
    std::set<std::string> logged;
    for (const auto& log : logs)
        if (log.first != "refs/stash")
            for (const std::string& id : log.second)
                if (lost(id) && !tips.count(id) && id != head) logged.insert(id);
    if (!head.empty()) tips.insert(head);
    std::set<std::string> unreached;
    if (!reachedOnlyFrom(gitDir, logged, tips, unreached, error)) return false;
    if (unreached.size() == 1) holds.push_back("a commit only its reflog names");
    if (unreached.size() > 1) holds.push_back(std::to_string(unreached.size()) + " commits only its reflogs name");
    return true;
}

// The commit the store gitDir's HEAD is at, in missingHead when none of
// the user's stores holds it.
bool headOutside(const std::string& gitDir, const std::vector<std::string>& users, std::string& missingHead,
                 std::string& error) {
    const ksproc::Result h = inStore(gitDir, "rev-parse -q --verify HEAD^{commit}");
    if (answeredOne(h)) return true;  // no commit: nothing to link to
    if (!succeeded(h)) {
        error = failureLine(h, false, "rev-parse", kGitMs);
        return false;
    }
    const std::set<std::string> head = {firstLine(h.out)};
    for (const std::string& store : users) {
        std::map<std::string, std::string> types;
        if (!objectTypes(store, head, types, error)) return false;
        if (!types.empty()) return true;
    }
    missingHead = *head.begin();
    return true;
}

// Where the checkout of the store gitDir is (its core.worktree, as git
// reads it: from the store), when it is a folder whose .git leads back to
// that store; "" otherwise.
std::string checkoutOf(const std::string& gitDir) {
    const ksproc::Result r = ksgit::git(std::string(), "config -f " + ksproc::quote(gitDir + "/config") +
                                                           " --get core.worktree", kGitMs);
    if (!succeeded(r)) return std::string();
    const std::string folder = realPath(gitDir, firstLine(r.out));
    if (folder.empty() || !entryExists(folder + "/.git")) return std::string();
    const ksproc::Result back = ksgit::git(folder, "rev-parse --absolute-git-dir", kGitMs);
    return succeeded(back) && realPath(folder, firstLine(back.out)) == gitDir ? folder : std::string();
}

bool under(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// The most names tried for the branch that keeps a task's commit in a
// store of the user's: the task's branch, then with "-2" ... appended.
constexpr int kBranchNamesTried = 100;

// Makes a branch of the store gitDir at commit, under the first name from
// branch on that the store does not have; a branch already there at commit
// keeps it. Only a ref that does not exist is ever written (update-ref
// with an empty old value), so no branch of the user's moves. "" when
// done, else why not.
std::string keptOnNewBranch(const std::string& gitDir, const std::string& branch, const std::string& commit) {
    for (int n = 1; n <= kBranchNamesTried; ++n) {
        const std::string ref = "refs/heads/" + branch + (n == 1 ? std::string() : "-" + std::to_string(n));
        const std::string show = "rev-parse -q --verify " + ksproc::quote(ref);
        ksproc::Result r = inStore(gitDir, show);
        if (succeeded(r) && firstLine(r.out) == commit) return std::string();
        if (succeeded(r)) continue;
        if (!answeredOne(r)) return failureLine(r, false, "rev-parse", kGitMs);
        const std::string create = "update-ref -m " + ksproc::quote("kept from the task's branch by its merge") +
                                   " " + ksproc::quote(ref) + " " + ksproc::quote(commit) + " " + ksproc::quote(std::string());
        const ksproc::Result made = inStore(gitDir, create);
        if (succeeded(made)) return std::string();
        // Made in between by the user's git: the next name, unless it is
        // this very commit.
        r = inStore(gitDir, show);
        if (!succeeded(r)) return failureLine(made, false, "update-ref", kGitMs);
        if (firstLine(r.out) == commit) return std::string();
    }
    return "every branch name from " + ksutil::validUtf8(branch) + " to " + ksutil::validUtf8(branch) + "-" +
           std::to_string(kBranchNamesTried) + " is taken";
}

}  // namespace

std::string KeptStores::refusal(const std::string& directory, const std::string& branch) {
    branch_ = branch;
    fetches_.clear();
    moves_.clear();
    if (!entryExists(directory + "/.git")) return std::string();
    const ksproc::Result dirs = ksgit::git(directory, "rev-parse --absolute-git-dir --git-common-dir", kGitMs);
    const std::vector<std::string> lines = ksgit::splitLines(dirs.out);
    const std::string own = lines.size() == 2 ? realPath(directory, lines[0]) : std::string();
    const std::string common = lines.size() == 2 ? realPath(directory, lines[1]) : std::string();
    const std::string top = realPath(directory, ".");
    const std::string cannot = "nothing was merged: could not tell what the repositories in the task's worktree hold: ";
    if (!succeeded(dirs) || own.empty() || common.empty() || top.empty())
        return cannot + (succeeded(dirs) ? std::string("the repository's git folder was not found") : unfinished(dirs));

    struct Entry {
        std::string folder;               // as shown
        std::vector<std::string> holds;   // what only it holds
        bool deleted;                     // with the worktree; else only out of git's sight
    };
    std::vector<Entry> found;
    std::string error;
    const auto shownFolder = [&](const std::string& folder, const std::string& store) {
        if (!folder.empty() && under(folder, top)) return ksutil::validUtf8(folder.substr(top.size() + 1)) + "/";
        return "the submodule store " + ksutil::validUtf8(store);
    };
    // The submodules the user's branch has: their stores are theirs. A
    // store of another name is what a submodule removed since left behind,
    // maybe of another project, which git's own `submodule add` does not
    // take up either.
    std::map<std::string, std::string> usersDeclared;
    const ksproc::Result blob = inStore(common, "rev-parse -q --verify HEAD:.gitmodules");
    if (succeeded(blob)) {
        if (!declaredSubmodules(directory, usersDeclared, error, "--blob " + ksproc::quote(firstLine(blob.out))))
            return cannot + error;
    } else if (!answeredOne(blob)) {
        return cannot + failureLine(blob, false, "rev-parse", kGitMs);
    }
    std::set<std::string> usersNames;
    for (const auto& d : usersDeclared) usersNames.insert(d.second);
    std::set<std::string> seen;  // stores judged
    // The task's submodule stores: removed with its git folder.
    if (own != common) {
        std::vector<std::string> keys;
        storesBelow(own + "/modules", std::string(), keys);
        for (const std::string& key : keys) {
            const std::string store = own + "/modules/" + key;
            const std::string users = common + "/modules/" + key;
            const std::string folder = checkoutOf(store);
            const bool nested = key.find("/modules/") != std::string::npos;
            seen.insert(store);
            std::vector<std::string> holds;
            if (!folder.empty() && !uncommitted(folder, holds, error)) return cannot + error;
            if (isStore(users) && (nested || usersNames.count(key))) {
                std::string missingHead;
                if (!onlyInStore(store, {users}, true, holds, missingHead, error)) return cannot + error;
                if (!missingHead.empty()) fetches_.push_back({store, users, missingHead});
            } else if (!nested) {
                // No store of the user's for it: this one becomes it, whole
                // (its own submodules' stores could not follow it).
                if (isFolder(store + "/modules")) holds.push_back("stores of submodules of its own");
                if (isStore(users))
                    holds.push_back("its store (where it would go, " + ksutil::validUtf8(users) +
                                    ", is your store of a submodule your branch does not have)");
                else if (entryExists(users))
                    holds.push_back("a store where yours would be, " + ksutil::validUtf8(users));
                moves_.push_back({store, users, folder});
            } else {
                holds.push_back("the store of a submodule of a submodule, which no store of yours matches");
            }
            if (!holds.empty()) found.push_back({shownFolder(folder, store), holds, true});
        }
    }
    // The repositories in declared submodules' places that are no store of
    // the task's submodules: the user's own store (a .git file into it), a
    // clone, or a git folder the agent put elsewhere (git init
    // --separate-git-dir). Git looks for a submodule's commits in the
    // repository's store and in the submodule's own store of its name, so
    // the link is merged only to a commit one of those holds.
    std::map<std::string, std::string> declared;
    if (!declaredSubmodules(directory, declared, error)) return cannot + error;
    for (const auto& d : declared) {
        const std::string folder = directory + "/" + d.first;
        if (!entryExists(folder + "/.git")) continue;
        const ksproc::Result g = ksgit::git(folder, "rev-parse --absolute-git-dir", kGitMs);
        const std::string store = succeeded(g) ? realPath(folder, firstLine(g.out)) : std::string();
        if (store.empty()) return cannot + (succeeded(g) ? "the git folder of " + d.first + " was not found" : unfinished(g));
        const std::string usersStore = common + "/modules/" + d.second;
        const bool tasks = seen.count(store) > 0;
        // The task's store of this submodule goes into usersStore (above).
        if (tasks && store == own + "/modules/" + d.second) continue;
        std::vector<std::string> holds;
        if (!tasks && !uncommitted(folder, holds, error)) return cannot + error;
        // A store in no git folder of the user's (a clone), or one in the
        // task's that is no submodule's, goes with the worktree: all it
        // holds counts.
        const bool whole = !under(store, common) || (under(store, own) && !tasks);
        const bool deleted = whole || !holds.empty();
        if (store != usersStore) {
            std::vector<std::string> users = {common};
            if (isStore(usersStore)) users.push_back(usersStore);
            const size_t before = holds.size();
            std::string missingHead;
            if (whole ? !onlyInStore(store, users, false, holds, missingHead, error)
                      : !headOutside(store, users, missingHead, error))
                return cannot + error;
            if (!missingHead.empty() && holds.size() == before)
                holds.push_back("the commit " + missingHead.substr(0, 12) + " it is at");
        }
        if (holds.empty()) continue;
        const std::string real = realPath(folder, ".");
        std::string shown = shownFolder(real, store);
        if (store != real + "/.git" && !tasks)
            shown += ", whose git folder is " + ksutil::validUtf8(store) + ",";
        found.push_back({shown, holds, deleted});
    }
    if (found.empty()) return std::string();
    std::string text = "nothing was merged: ";
    bool deleted = false;
    for (size_t i = 0; i < found.size(); ++i) {
        text += (i ? "; " : "") + found[i].folder + " holds what no store of yours has: " + listed(found[i].holds);
        deleted = deleted || found[i].deleted;
    }
    const std::string it = found.size() == 1 ? "it" : "them";
    if (!deleted)
        return text + ". Git looks for a submodule's commits only in your repository's store and in the submodule's "
                      "own under " + ksutil::validUtf8(common) + "/modules; bring " + it + " there, then try again.";
    return text + (found.size() == 1 ? ". It" : ". They") + " would be deleted with the worktree; keep " + it +
           " elsewhere (in your own repositories, or outside " + ksutil::validUtf8(directory) + "), then try again.";
}

std::string KeptStores::keep() const {
    const std::string failed = "nothing was merged: the task's submodule commits could not be kept in ";
    for (const Fetch& f : fetches_) {
        const std::string where = failed + ksutil::validUtf8(f.into) + ": ";
        // The objects alone: a fetch into a ref would move a branch of the
        // user's of that name.
        const std::string args = "-c protocol.file.allow=always fetch -q --no-tags --no-recurse-submodules "
                                 "--no-write-fetch-head --no-auto-maintenance " + ksproc::quote(f.from) + " HEAD";
        const ksproc::Result r = ksgit::git(std::string(), "--git-dir=" + ksproc::quote(f.into) + " --work-tree=" +
                                                               ksproc::quote(f.into) + " " + args, kGitLongMs);
        if (!succeeded(r)) return where + failureLine(r, false, "fetch", kGitLongMs);
        const std::string named = keptOnNewBranch(f.into, branch_, f.head);
        if (!named.empty()) return where + named;
    }
    for (const Move& m : moves_) {
        const std::string where = failed + ksutil::validUtf8(m.into) + ": ";
        // Its checkout named absolutely: the store's own way there is
        // relative to where the store was.
        if (!m.folder.empty()) {
            const ksproc::Result r = ksgit::git(std::string(), "config -f " + ksproc::quote(m.from + "/config") +
                                                                   " core.worktree " + ksproc::quote(m.folder), kGitMs);
            if (!succeeded(r)) return where + failureLine(r, false, "config", kGitMs);
        }
        if (!ksutil::ensureDir(ksutil::dirName(m.into)) ||
            ::renameat2(AT_FDCWD, m.from.c_str(), AT_FDCWD, m.into.c_str(), RENAME_NOREPLACE) != 0)
            return where + ksutil::errnoText(errno);
        if (!m.folder.empty() && !ksutil::replaceWhole(m.folder + "/.git", "gitdir: " + m.into + "\n", 0644)) {
            const int e = errno;
            ::renameat2(AT_FDCWD, m.into.c_str(), AT_FDCWD, m.from.c_str(), RENAME_NOREPLACE);
            return where + ksutil::errnoText(e);
        }
    }
    return std::string();
}

}  // namespace ksdispatch
