#include "task_merge.h"

#include "checkout_write.h"
#include "door.h"
#include "files_before.h"
#include "merge_put_back.h"
#include "git.h"
#include "own_folder.h"
#include "record.h"
#include "repo_lock.h"
#include "scope.h"
#include "stale_lock.h"
#include "steps.h"
#include "util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kscheckout {

namespace {

// The name of the program's merge strategy for git. It writes the merge
// worked out before onto the checkout and its index with read-tree, which
// writes only the paths whose entries differ between HEAD and that tree:
// the user's other changes are never written, whether the merge goes
// through or fails. Git's merge then makes the commit as for its own
// strategies, hooks and all. Git's own strategies would merge again, and
// one that cannot write has git put the checkout back by writing every
// file the user changed anew (cutting one short on a full disk); this one
// reports a failure as a conflict, after which git writes no file.
constexpr const char* kStrategy = "kestrova";

// The folder that holds the strategy's program, for git's PATH, with the
// program made or made again as it must be; "" with why when it cannot be.
std::string strategyFolder(std::string& why) {
    // The first of the program's places whose file system lets a program
    // run from it (a home mounted noexec does not).
    ksutil::OwnFolder folder;
    for (const ksutil::Place place : {ksutil::Place::Data, ksutil::Place::Runtime, ksutil::Place::Cache}) {
        ksutil::OwnFolder f = ksutil::ownFolder(place, {"git"});
        struct statvfs fs;
        if (!f) {
            if (why.empty()) why = f.error();
        } else if (f.path().find(':') != std::string::npos) {
            why = ksutil::validUtf8(f.path()) + ": a folder whose name holds ':' cannot be on git's PATH";
        } else if (::fstatvfs(f.fd(), &fs) == 0 && (fs.f_flag & ST_NOEXEC)) {
            why = ksutil::validUtf8(f.path()) + ": its file system lets no program run from it";
        } else {
            folder = std::move(f);
            break;
        }
    }
    if (!folder) return std::string();
    why.clear();
    const std::string name = std::string("git-merge-") + kStrategy;
    static const std::string kText =
        "#!/bin/sh\n"
        "# Writes the merge worked out before onto the checkout and its index.\n"
        "git read-tree --no-recurse-submodules -m -u \"$KESTROVA_MERGE_HEAD\" \"$KESTROVA_MERGE_TREE\"\n"
        "s=$?\n"
        "[ $s -le 128 ] || echo \"error: git read-tree was ended by signal $((s - 128))\" >&2\n"
        "[ $s -eq 0 ] || exit 1\n";
    // Merges in several repositories at once make it one at a time: one's
    // draft is never taken away from under another's.
    static std::mutex making;
    std::lock_guard<std::mutex> lock(making);
    {
        ksproc::UniqueFd fd(::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        char buf[1024];
        if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 07777) == 0700 && size_t(st.st_size) == kText.size() &&
            ::read(fd.get(), buf, sizeof buf) == ssize_t(kText.size()) &&
            kText.compare(0, kText.size(), buf, kText.size()) == 0)
            return folder.path();
    }
    const std::string draft = name + ".new-" + std::to_string(::getpid());
    ::unlinkat(folder.fd(), draft.c_str(), 0);
    ksproc::UniqueFd fd(
        ::openat(folder.fd(), draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    const bool written = fd && ::write(fd.get(), kText.data(), kText.size()) == ssize_t(kText.size()) &&
                         ::fchmod(fd.get(), 0700) == 0 && ::close(fd.release()) == 0;
    if (!written || ::renameat(folder.fd(), draft.c_str(), folder.fd(), name.c_str()) != 0) {
        why = ksutil::validUtf8(folder.path() + "/" + name) + ": " + std::strerror(errno);
        ::unlinkat(folder.fd(), draft.c_str(), 0);
        return std::string();
    }
    return folder.path();
}

// A run that did not happen, standing for a refusal in git's words.
ksproc::Result refusal(const std::string& text) {
    ksproc::Result r;
    r.ok = true;
    r.exitCode = 1;
    r.err = text;
    return r;
}

// Git's merge refuses the user's changes in its way with these words,
// listing the files below them.
ksproc::Result changesInTheWay(const std::string& header, const std::vector<std::string>& names) {
    std::string text = "error: " + header + "\n";
    for (const std::string& n : names) text += "\t" + n + "\n";
    return refusal(text + "Please commit your changes or stash them before you merge.\nAborting\n");
}

// Read-tree's refusal of the files in its way, in the words of git's
// merge; r itself when it is not one.
ksproc::Result inMergeWords(const ksproc::Result& r) {
    static const struct {
        const char* before;
        const char* after;
        bool untracked;
    } kRefusals[] = {
        {"error: Entry '", "' not uptodate. Cannot merge.", false},
        {"error: Entry '", "' would be overwritten by merge. Cannot merge.", false},
        {"error: Untracked working tree file '", "' would be overwritten by merge.", true},
        {"error: Untracked working tree file '", "' would be removed by merge.", true},
        {"error: Updating '", "' would lose untracked files in it", true},
    };
    std::vector<std::string> local, untracked;
    for (const std::string& line : ksutil::split(r.err, '\n'))
        for (const auto& k : kRefusals) {
            const size_t b = std::strlen(k.before), a = std::strlen(k.after);
            if (line.size() > a + b && line.compare(0, b, k.before) == 0 &&
                line.compare(line.size() - a, a, k.after) == 0) {
                (k.untracked ? untracked : local).push_back(line.substr(b, line.size() - a - b));
                break;
            }
        }
    if (!local.empty())
        return changesInTheWay("Your local changes to the following files would be overwritten by merge:", local);
    if (!untracked.empty())
        return changesInTheWay("The following untracked working tree files would be overwritten by merge:",
                               untracked);
    return r;
}


// A reason as one sentence: git's own ends with a period already.
std::string sentence(const std::string& why) {
    return why.empty() || why.back() == '.' ? why : why + ".";
}

// The refusal while git's index lock of the checkout stands.
std::string lockRefusal(const std::string& lock, const std::string& repoRoot) {
    return "nothing was merged: git's index lock " + ksutil::validUtf8(lock) + " is there, so git cannot change " +
           ksutil::validUtf8(repoRoot) + " now. Let the git that holds it finish, or remove it once no git runs"
           " there, then try again.";
}

// Whether git met a lock held by another (its index lock, or the stash it
// makes first, which takes the same lock).
bool lockMet(const ksproc::Result& r) {
    for (const std::string* text : {&r.out, &r.err})
        if (text->find("index.lock") != std::string::npos || text->find("Unable to write index") != std::string::npos ||
            text->find("stash failed") != std::string::npos)
            return true;
    return false;
}

// Whether the file system of the checkout at top has room for what the
// merge writes: the files it adds or changes (less those it replaces, which
// git removes first), a new index beside the old one (at `index`), and a
// margin for git's own records. In two steps: what the files take
// (roomNeeded, which writes nothing and may run beside other reads; false
// with `why` when git could not tell), then, right before the merge, that
// against the room free then (roomForMerge; false with `why` when it does
// not fit). The blobs' sizes come by the ids the look-ahead gave, not from
// a listing of the whole tree.
bool roomNeeded(const std::string& top, const MergeResult& result, uint64_t& need, std::string& why) {
    need = 0;
    struct statvfs fs;
    if (::statvfs(top.c_str(), &fs) != 0 || fs.f_frsize == 0) return true;  // nothing to go by
    const uint64_t block = fs.f_frsize;
    auto blocks = [&](uint64_t size) { return (size + block - 1) / block * block; };
    need = uint64_t(1) << 20;
    // The sizes of the blobs the merge writes, by the ids the look-ahead
    // named: only those are looked up. A path's blob ("" for a submodule).
    auto blobOf = [&](const std::string& path) {
        const auto it = result.theirs.find(path);
        if (it == result.theirs.end() || it->second.empty() || (it->second[0] != 'f' && it->second[0] != 'l'))
            return std::string();
        std::string id = it->second.substr(1);
        if (!id.empty() && id.back() == 'x') id.pop_back();
        return id;
    };
    std::map<std::string, uint64_t> sizes;
    std::string input;
    for (const std::string& path : result.keeps) {
        const std::string id = blobOf(path);
        if (!id.empty() && sizes.emplace(id, 0).second) input += id + "\n";
    }
    if (input.empty()) return true;
    // "<id> SP blob SP <size>", a line each, read as it comes.
    ksgit::RecordReader reader('\n', ksgit::kStatusRecordCap, [&](std::string_view record, bool cut) {
        if (cut) return;
        const std::vector<std::string> f = ksutil::split(std::string(record), ' ');
        if (f.size() == 3 && f[1] == "blob" && sizes.count(f[0])) sizes[f[0]] = std::strtoull(f[2].c_str(), nullptr, 10);
    });
    ksproc::Options o = reader.feeding(kLongMs, size_t(4) << 30);
    o.input = input;
    const ksproc::Result r = ksgit::git(top, "cat-file --batch-check", o);
    reader.finish();
    if (!succeeded(r)) {
        why = ksgit::failureLine(r, false, "cat-file", kLongMs);
        return false;
    }
    for (const std::string& path : result.keeps) {
        const std::string id = blobOf(path);
        if (id.empty()) continue;
        need += blocks(sizes[id]);
        struct stat st;
        if (::lstat((top + "/" + path).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            const uint64_t held = uint64_t(st.st_blocks) * 512u;
            need = need > held ? need - held : 0;
        }
    }
    return true;
}

bool roomForMerge(const std::string& top, uint64_t need, const std::string& index, std::string& why) {
    struct statvfs fs;
    if (::statvfs(top.c_str(), &fs) != 0 || fs.f_frsize == 0) return true;  // nothing to go by
    const uint64_t block = fs.f_frsize;
    struct stat st;
    if (!index.empty() && ::stat(index.c_str(), &st) == 0) need += (uint64_t(st.st_size) + block - 1) / block * block;
    const uint64_t free = uint64_t(fs.f_bavail) * block;
    if (need <= free) return true;
    auto kb = [](uint64_t bytes) { return std::to_string((bytes + 1023) / 1024) + " KB"; };
    why = "the merge needs about " + kb(need) + " in " + ksutil::validUtf8(top) + ", and only " + kb(free) +
          " are free there. Make room, then try again.";
    return false;
}

// Why a merge did not go through, for a message: git's CONFLICT line when
// there is one, else the first line of its output (or error output).
std::string mergeFailure(const ksproc::Result& merged, const std::string& args) {
    const std::string conflict = ksgit::conflictLine(merged);
    if (!conflict.empty()) return conflict;
    std::string why = ksgit::failureLine(ksgit::withoutProgressNotes(merged), true, args, kLongMs);
    // A refusal for the user's files ends its line with ":" and lists them
    // on the lines below it.
    if (why.empty() || why.back() != ':') return why;
    const std::vector<std::string> names = ksgit::namesBelow(merged, why);
    if (!names.empty()) why += " " + someNames(names);
    return why;
}

// The task's branch merged into repoRoot, whose HEAD is `head`, as worked
// out before (`tree`), by git's merge with the program's strategy, whatever
// the user's settings of git's merge command: no autostash, no squash, a
// commit, no diffstat (read by no one), that strategy and no other
// (pull.twohead), and no branch.<name>.mergeOptions at all: its strategies
// and strategy options add to those given here, so it is set empty for the
// branch HEAD is on.
// Its name goes through git's parameters in the environment, which keep a
// name with "=" whole. What the user has staged is refused as git's own
// merge refuses it, and so are the user's changes where the merge writes,
// in git's merge's words.
//
// `name` is the branch HEAD is on (refs/heads/...), `staged` whether the
// index differed from HEAD's tree.
ksproc::Result mergeAsWorkedOut(const std::string& repoRoot, const std::string& name, const std::string& head,
                                bool staged, const std::string& tree, const std::string& branch) {
    ksproc::Options o = ksgit::changeOptions(kLongMs);
    if (name.compare(0, 11, "refs/heads/") != 0) return refusal("error: HEAD is not on a branch\n");
    if (staged) {
        const ksproc::Result listed =
            ksgit::git(repoRoot, "diff-index --cached --name-only -z " + ksproc::quote(head) + " --", kGitMs);
        if (!succeeded(listed)) return listed;
        const std::set<std::string> stagedPaths = pathSet(listed.out);
        if (!stagedPaths.empty())
            return changesInTheWay("Your local changes to the following files would be overwritten by merge:",
                                   std::vector<std::string>(stagedPaths.begin(), stagedPaths.end()));
    }
    std::string why;
    const std::string folder = strategyFolder(why);
    if (folder.empty()) return refusal("error: " + why + "\n");
    // 'key'='value', each in single quotes as git reads them back.
    std::string key = "'";
    for (const char c : "branch." + name.substr(11) + ".mergeoptions")
        key += c == '\'' ? std::string("'\\''") : c == '!' ? std::string("'\\!'") : std::string(1, c);
    const char* inherited = std::getenv("GIT_CONFIG_PARAMETERS");
    o.env["GIT_CONFIG_PARAMETERS"] =
        (inherited && *inherited ? std::string(inherited) + " " : std::string()) + key + "'=''";
    const char* path = std::getenv("PATH");
    o.env["PATH"] = folder + (path && *path ? ":" + std::string(path) : std::string());
    o.env["KESTROVA_MERGE_HEAD"] = head;
    o.env["KESTROVA_MERGE_TREE"] = tree;
    ksproc::Result merged = ksgit::git(repoRoot,
                                       "-c submodule.recurse=false merge --no-ff --no-edit --no-autostash"
                                       " --no-squash --commit --no-stat -s " +
                                           std::string(kStrategy) + " " + ksproc::quote(branch),
                                       o);
    // The strategy's git ended by a signal is told as git's merge would be,
    // so that a lock it left is known for ours.
    const std::string ended = "error: git read-tree was ended by signal ";
    const size_t at = merged.err.find(ended);
    if (!succeeded(merged) && at != std::string::npos)
        merged.exitCode = 128 + std::atoi(merged.err.c_str() + at + ended.size());
    return inMergeWords(merged);
}

// Whether git refused the merge for the user's own changes in the checkout
// (staged or not, or untracked files where the merge writes).
bool refusedForLocalChanges(const ksproc::Result& merged) {
    const std::string marker = "would be overwritten by merge";
    return merged.out.find(marker) != std::string::npos || merged.err.find(marker) != std::string::npos;
}

// What a merge into the checkout at top (the repository's top) would write
// over or remove that git does not track there (ignored included): for each
// path the merge's result adds or changes (`changed`), the path itself when
// it is an untracked file or link, a folder above
// it that is an untracked file or link, or, where the path becomes a file
// over a folder, the untracked entries inside that folder (git removes the
// folder with all it holds). A file added beside the user's own in a folder
// takes nothing from them. Git treats ignored files as its own to replace,
// and a merge that fails removes what it wrote; the user's .env or build
// settings are not expendable. Names come sorted, from the top, folders
// ending in "/". False with error when git could not answer.
bool untrackedInTheWay(const std::string& top, const std::set<std::string>& changed, std::vector<std::string>& names,
                       std::string& error) {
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
    if (!listInBatches(
            top, "ls-files -z", files, [&](const std::string& entry) { tracked.insert(entry); }, error,
            [](const std::string& entry) { return entry; }))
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

// Where the checkout that holds folder is, as git names it, in one run:
// its top ("" with error when git could not tell), and its git folder and
// index lock ("" when git did not name them). `shown` is how messages name
// the top: folder itself when it is that top.
struct Places {
    std::string top, gitDir, lock;
};

Places checkoutPlaces(const std::string& folder, std::string& shown, std::string& error) {
    Places p;
    const ksproc::Result r =
        ksgit::git(folder, "rev-parse --show-toplevel --absolute-git-dir --git-path index.lock", kGitMs);
    const std::vector<std::string> lines = ksutil::split(r.out, '\n');
    if (succeeded(r) && !lines.empty()) p.top = lines[0];
    if (p.top.empty()) {
        error = ksgit::unfinished(r);
        return p;
    }
    if (lines.size() > 2 && !lines[1].empty() && lines[1][0] == '/' && !lines[2].empty()) {
        p.gitDir = lines[1];
        p.lock = lines[2][0] == '/' ? lines[2] : folder + "/" + lines[2];
    }
    shown = p.top;
    if (char* real = ::realpath(folder.c_str(), nullptr)) {
        if (p.top == real) shown = folder;
        std::free(real);
    }
    return p;
}

// The reply when the merge would write over the user's changes to files
// that git was told to overlook: git itself would, without a word.
std::string overlookedRefusal(const std::string& shown, const std::vector<std::string>& paths) {
    return "nothing was merged: the task would write over changes in " + ksutil::validUtf8(shown) +
           " that git was told to overlook (assume-unchanged or skip-worktree): " + someNames(paths) +
           ". Clear that mark and commit or stash your changes, then try again.";
}

// What a merge that did not go through answers, having put the checkout
// back as `after` says.
std::string notThrough(const ksproc::Result& merged, AfterMerge after, const std::string& repoRoot,
                       const std::string& top, const std::string& lock, const FilesBefore& writes,
                       const std::string& reason, const std::vector<std::string>& left) {
    std::string why = mergeFailure(merged, "merge");
    // Git's own words for a lock taken while it ran, not the step that met
    // it ("stash failed", a refusal for changes).
    if (lockMet(merged)) why = "another git took git's index lock " + ksutil::validUtf8(lock) + " while the merge ran";
    const std::string where = ksutil::validUtf8(repoRoot);
    std::string error;
    switch (after) {
        case AfterMerge::Landed: break;
        case AfterMerge::Unchanged:
            error = "the merge did not go through, and nothing was changed: " + sentence(why) +
                    (refusedForLocalChanges(merged) ? " Commit or stash your own changes, then try again." : "");
            break;
        case AfterMerge::Left:
            error = "the merge did not go through (" + why + "), and " + where + " was left as it is, since " + reason +
                    ". Check git status there" + (midMerge(repoRoot) ? "; the merge is still in progress there." : ".");
            break;
        case AfterMerge::Partly:
            error = "the merge did not go through (" + why + "), and these files in " + where +
                    " could not be put back as they were: " + reason + "." +
                    keptUntilPutBack(repoRoot, top, writes, left);
            break;
        case AfterMerge::Failed:
            error = "the merge did not go through (" + why + "), and " + where + " could not be put back as it was: " +
                    reason + (midMerge(repoRoot) ? ". Run git merge --abort there." : ". Check git status there.");
            break;
    }
    if (entryExists(lock))
        error += " Git's index lock " + ksutil::validUtf8(lock) +
                 " is still there, so git cannot change that checkout: remove it once no git runs there.";
    return error;
}

// The refusal while what an earlier merge cut short left cannot be told yet.
std::string earlierNotNow(const Write& w) {
    return "nothing was merged: what an earlier merge that ended in the middle left could not be told yet (" +
           w.leftoverNotNow() + "). Try again once that is done.";
}

}  // namespace

std::string checkTaskMerge(const TaskMerge& m, std::string& note) {
    std::string shown, error;
    const Places places = checkoutPlaces(m.repoRoot, shown, error);
    if (places.top.empty()) return "nothing was merged: could not tell which files the merge would write: " + error;
    const Write w(places.top, false, places.lock);
    if (!w.leftovers().empty()) note += (note.empty() ? "" : "\n") + w.leftovers();
    if (!w.leftoverNotNow().empty()) return earlierNotNow(w);
    std::string ref, lock;
    return m.ready(ref, lock);
}

bool mergeTask(const TaskMerge& m, std::string& note, std::string& error) {
    // Git names paths from the repository's top, which may lie above the
    // folder the task was made for.
    std::string shown, why;
    const Places places = checkoutPlaces(m.repoRoot, shown, why);
    const std::string& top = places.top;
    if (top.empty()) {
        error = "nothing was merged: could not tell which files the merge would write: " + why;
        return false;
    }
    Write w(top, false, places.lock);
    if (!w.leftovers().empty()) note += (note.empty() ? "" : "\n") + w.leftovers();
    if (!w.leftoverNotNow().empty()) {
        error = earlierNotNow(w);
        return false;
    }
    // HEAD, its tree and the task's commit, in one run read beside the
    // checks below (it writes nothing) and taken once they pass; when that
    // run fails, each read on its own tells which could not be.
    ksproc::Result all;
    ksproc::Beside reading([&] {
        all = ksgit::git(m.repoRoot, "rev-parse HEAD HEAD^{tree} " + ksproc::quote(m.branch + "^{commit}") + " --",
                         kGitMs);
    });
    // Only onto a branch, the one the task started from, and never into
    // something the user has in progress.
    std::string onBranch, lock;
    error = m.ready(onBranch, lock);
    reading.join();
    if (!error.empty()) return false;
    // What the main checkout is now, and what the merge will make of it,
    // worked out in git's object store before anything is written: the
    // paths git writes are those, renames and folder renames included.
    std::vector<std::string> heads = ksutil::split(all.out, '\n');
    const bool together = succeeded(all) && heads.size() > 2 && ksgit::isHash(heads[0]) &&
                          ksgit::isHash(heads[1]) && ksgit::isHash(heads[2]);
    std::string theirs = together ? heads[2] : std::string();
    if (!together) {
        const ksproc::Result head = ksgit::git(m.repoRoot, "rev-parse HEAD HEAD^{tree}", kGitMs);
        heads = ksutil::split(head.out, '\n');
        if (!succeeded(head) || heads.size() < 2 || heads[0].empty()) {
            error = "nothing was merged: could not read the current commit: " + ksgit::unfinished(head);
            return false;
        }
        theirs = ksgit::commitOf(m.repoRoot, m.branch);
    }
    const std::string headBefore = heads[0];
    MergeResult result;
    if (theirs.empty() || !workOutMerge(top, headBefore, m.branch, result, why)) {
        error = "nothing was merged: could not tell which files the merge would write: " +
                (theirs.empty() ? std::string("the task's branch names no commit") : why);
        return false;
    }
    // From the check of the user's files until git has written them (or
    // put them back), no write of ours to those paths lands in between.
    if (!w.open(result, why)) {
        error = "nothing was merged: " + why;
        return false;
    }
    // The room the merge's files take is listed beside the checks below.
    uint64_t need = 0;
    std::string roomUnknown;
    bool roomListed = false;
    ksproc::Beside room([&] { roomListed = roomNeeded(top, result, need, roomUnknown); });
    // Nothing the user keeps outside git is written over or removed.
    std::vector<std::string> inTheWay;
    if (!untrackedInTheWay(top, result.keeps, inTheWay, why)) {
        error = "nothing was merged: could not tell which files the merge would write: " + why;
        return false;
    }
    if (!inTheWay.empty()) {
        error = "nothing was merged: the task would write over files in " + ksutil::validUtf8(shown) +
                " that git does not track or ignores: " + someNames(inTheWay) + ". Move them aside, then try again.";
        return false;
    }
    // A conflict is refused before git writes a thing.
    if (!result.conflict.empty()) {
        error = "the merge did not go through, and nothing was changed: " + result.conflict +
                (result.conflict.back() == '.' ? "" : ".");
        return false;
    }
    if (!w.read(result, false, why, false)) {
        error = "nothing was merged: could not tell which files the merge would write: " + why;
        return false;
    }
    const FilesBefore& writes = *w.files();
    if (!writes.overlooked().empty()) {
        error = overlookedRefusal(shown, writes.overlooked());
        return false;
    }
    // What the main checkout was, so that a merge cut short can be undone.
    const std::string& treeBefore = w.treeBefore();
    // Git's merge would run, fail to write its index and leave a merge in
    // progress: a lock that stands (the user's git at work, or one a killed
    // git left) is a refusal before anything is written.
    if (entryExists(lock)) {
        error = lockRefusal(lock, m.repoRoot);
        return false;
    }
    // A merge that runs out of room halfway has its files put back, which
    // the full disk may not let finish: one that cannot fit is refused
    // before anything is written.
    room.join();
    if (!roomListed) {
        error = "nothing was merged: " + roomUnknown;
        return false;
    }
    if (!roomForMerge(top, need, lock.size() > 5 ? lock.substr(0, lock.size() - 5) : std::string(), why)) {
        error = "nothing was merged: " + why;
        return false;
    }
    if (m.beforeWrite) {
        error = m.beforeWrite();
        if (!error.empty()) return false;
    }
    // Kept on disk until the checkout is whole again, for a program that
    // ends in the middle.
    MergeState state;
    state.top = top;
    state.ref = onBranch;
    state.head = headBefore;
    state.theirs = theirs;
    state.tree = result.tree;
    state.treeBefore = treeBefore;
    state.worktree = m.worktree;
    state.branch = m.branch;
    state.writes = result.writes;
    Record record;
    if (treeBefore.empty() || !record.begin(state, why, places.gitDir)) {
        error = "nothing was merged: could not keep a record of the merge: " +
                (treeBefore.empty() ? std::string("git could not write the index as a tree") : why);
        return false;
    }
    const ksproc::Result merged =
        mergeAsWorkedOut(m.repoRoot, onBranch, headBefore, treeBefore != heads[1], result.tree, m.branch);
    if (!succeeded(merged)) {
        // Git ended by a signal may leave its index lock behind; but git
        // lets go of it around a hook, and the user's git may hold it.
        ksgit::removeLockOurGitLeft(top, lock, merged);
        std::string reason;
        std::vector<std::string> left;
        const AfterMerge after =
            putBackAfterMerge(m.repoRoot, m.branch, headBefore, treeBefore, result.writes, writes, reason, left);
        // Git's merge that met a full disk may have left its merge state
        // with an empty MERGE_HEAD, which no later merge gets past.
        if (after == AfterMerge::Unchanged && !midMerge(m.repoRoot) && entryExists(gitPath(m.repoRoot, "MERGE_HEAD")))
            ksgit::git(m.repoRoot, "-c submodule.recurse=false merge --quit", cleanupOptions());
        if (after == AfterMerge::Unchanged || after == AfterMerge::Landed) record.end();
        if (after != AfterMerge::Landed) {
            error = notThrough(merged, after, m.repoRoot, top, lock, writes, reason, left);
            return false;
        }
    }
    record.end();
    // Whether its files hold what it committed is read beside HEAD's tree,
    // and counts once that tree is the one worked out.
    std::vector<std::string> unwritten;
    std::string filesUnread;
    bool told = false;
    ksproc::Beside files([&] { told = w.writtenShort(headBefore, "HEAD", {}, unwritten, filesUnread, true); });
    // What git wrote is what was worked out before, or the reply says so.
    const ksproc::Result written = ksgit::git(m.repoRoot, "rev-parse -q --verify HEAD^{tree}", kGitMs);
    files.join();
    std::vector<std::string> differ;
    if (!succeeded(written) || ksgit::firstLine(written.out) != result.tree) {
        std::string unread;
        if (!succeeded(written) || !treeDifference(top, result.tree, ksgit::firstLine(written.out), differ, unread))
            differ = {"(could not be compared: " + (succeeded(written) ? unread : ksgit::unfinished(written)) + ")"};
        error = "the merge was committed, but what git wrote in " + ksutil::validUtf8(m.repoRoot) +
                " differs from the merge worked out before it: " + someNames(differ) +
                ". The task's worktree and branch are kept; check the last commit there.";
        return false;
    }
    // And its files hold what it committed (HEAD's tree being the one
    // worked out, what the merge changed is the change read before it).
    if (!told || !unwritten.empty()) {
        error = "the merge was committed, but " +
                (unwritten.empty() ? "whether git wrote every file could not be told (" + filesUnread + ")"
                                   : "git could not write " + someNames(unwritten) + " as it should have") +
                " in " + ksutil::validUtf8(m.repoRoot) +
                ". The task's worktree and branch are kept; git checkout HEAD -- <file> gives back what was merged.";
        return false;
    }
    return true;
}

}  // namespace kscheckout
