#include "record.h"

#include "files_before.h"
#include "git.h"
#include "own_folder.h"
#include "stale_lock.h"
#include "steps.h"
#include "util.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kscheckout {

namespace {

// "<tag> NUL <field> NUL ... NUL <count> NUL writes..." with the fields in
// the order of kFields.
constexpr const char* kTag = "kestrova-merge-2";
constexpr const char* kRecordPrefix = "m-";
constexpr const char* kDraftPrefix = "t-";
constexpr size_t kFields = 11;

struct Entry {
    MergeState state;
    std::string topKey, gitKey;  // "device:inode" of the top and of its git folder
};

// The git folder of the checkout at top, as git finds it; "" when it does not.
std::string gitFolder(const std::string& top) {
    const ksproc::Result r = ksgit::git(top, "rev-parse --absolute-git-dir", cleanupOptions());
    return succeeded(r) ? ksgit::firstLine(r.out) : std::string();
}

std::string encode(const Entry& e) {
    const MergeState& s = e.state;
    const std::string fields[kFields] = {s.top,    e.topKey, e.gitKey,     s.ref,      s.head,  s.theirs,
                                         s.tree,   s.treeBefore, s.worktree, s.branch, std::to_string(s.writes.size())};
    std::string out = std::string(kTag) + '\0';
    for (const std::string& f : fields) out += f + '\0';
    for (const std::string& p : s.writes) out += p + '\0';
    return out;
}

bool decode(const std::string& text, Entry& e) {
    if (text.empty() || text.back() != '\0') return false;
    const std::vector<std::string> f = ksutil::split(text.substr(0, text.size() - 1), '\0');
    if (f.size() < 1 + kFields || f[0] != kTag || f[1].empty() || f[1][0] != '/') return false;
    MergeState& s = e.state;
    s.top = f[1];
    e.topKey = f[2];
    e.gitKey = f[3];
    s.ref = f[4];
    s.head = f[5];
    s.theirs = f[6];
    s.tree = f[7];
    s.treeBefore = f[8];
    s.worktree = f[9];
    s.branch = f[10];
    char* end = nullptr;
    const unsigned long long n = std::strtoull(f[11].c_str(), &end, 10);
    if (!end || *end || n != f.size() - 1 - kFields) return false;
    for (size_t i = 0; i < n; ++i) s.writes.insert(f[1 + kFields + i]);
    return !s.head.empty() && !s.theirs.empty() && !s.tree.empty() && !s.treeBefore.empty();
}

ksutil::OwnFolder recordFolder() { return ksutil::ownFolder(ksutil::Place::Data, {"merges"}); }

std::string realFolder(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return path;
    std::string out(real);
    std::free(real);
    return out;
}

struct Handler {
    std::mutex mutex;
    const void* owner = nullptr;
    MergedTask handle;
};

Handler& handler() {
    static Handler* h = new Handler;  // never destroyed: a record may be settled late in the program's end
    return *h;
}

enum class Verdict {
    Away,      // nothing can be reached at its path: waited for
    Another,   // another checkout or repository stands at its path: left as it is
    Nothing,   // nothing of the merge is left
    Undone,    // its staged result was undone
    Finished,  // its commit was made, and what git left of its state cleared
    Kept,      // finished so, but the task's checkout or branch holds more than the merge took: kept
    Other,     // the checkout is in a state the merge did not make: left as it is
    NotNow,    // cannot be told now (a git works there)
};

std::string shortId(const std::string& id) { return id.substr(0, 12); }

// The paths of `writes` whose files differ from the index, by their text
// (not their times alone); false with why when git could not tell.
bool writtenDiffer(const std::string& top, const std::set<std::string>& writes, std::vector<std::string>& differ,
                   std::string& why) {
    const ksproc::Result r =
        ksgit::git(top, "diff --name-only -z --no-renames --ignore-submodules=all", cleanupOptions());
    if (!succeeded(r)) {
        why = ksgit::failureLine(r, false, "diff", kCleanupMs);
        return false;
    }
    for (const std::string& p : pathSet(r.out))
        if (writes.count(p)) differ.push_back(p);
    return true;
}

// The command that gives back the last commit's files at `paths`, named
// one by one when they are few.
std::string restoreCommand(const std::set<std::string>& paths) {
    constexpr size_t kNamed = 20;
    std::string files;
    if (paths.empty() || paths.size() > kNamed) {
        files = "<file>";
    } else {
        for (const std::string& p : paths) files += (files.empty() ? "" : " ") + ksproc::quote(ksutil::validUtf8(p));
    }
    return "git restore --staged --worktree --source=HEAD -- " + files;
}

// What a record held, and what to run, for a checkout at its path that is
// not the one it was made in (a copy put back, another clone): nothing is
// changed there, so what git shows of the merge there is read to name the
// one command that fits.
std::string anotherCheckout(const MergeState& s, const std::string& task) {
    const ksproc::Options o = cleanupOptions();
    const ksproc::Result headRun = ksgit::git(s.top, "rev-parse -q --verify HEAD", o);
    const std::string head = succeeded(headRun) ? ksgit::firstLine(headRun.out) : std::string();
    std::string mergeHead;
    const std::string mergeHeadFile = gitPath(s.top, "MERGE_HEAD");
    const bool merging = entryExists(mergeHeadFile);
    if (merging) {
        std::string text;
        if (ksutil::readBoundedFile(mergeHeadFile, 4096, text) == ksutil::BoundedRead::Read)
            mergeHead = ksgit::firstLine(text);
    }
    const ksproc::Result parents =
        head.empty() ? ksproc::Result() : ksgit::git(s.top, "rev-list --parents -n 1 " + ksproc::quote(head), o);
    std::string run;
    if (merging && mergeHead == s.theirs) {
        run = "git is still merging " + shortId(s.theirs) + " there: git merge --abort undoes it (with what was "
              "staged since), git commit finishes it";
    } else if (!merging && !head.empty() && head == s.head) {
        run = "if its files are staged there as it left them, " + restoreCommand(s.writes) +
              " gives back the last commit's, after saving any of them you changed yourself";
    } else if (succeeded(parents) && ksgit::firstLine(parents.out) == head + " " + s.head + " " + s.theirs) {
        run = "HEAD there is its merge commit " + shortId(head) + ": nothing of it is left to undo" +
              (merging ? std::string(", and git merge --quit ends what git still keeps of it") : std::string());
    } else {
        run = "check git status there";
    }
    const std::string ref = ksutil::startsWith(s.ref, "refs/heads/") ? s.ref.substr(11) : s.ref;
    const std::string worktree = ksutil::validUtf8(s.worktree), branch = ksutil::validUtf8(s.branch);
    return ksutil::validUtf8(s.top) + ": the checkout here is not the one " + task +
           " was recorded in (it was copied, moved or replaced since), so nothing was changed in it. That merge "
           "started at " + shortId(s.head) + " on " + ksutil::validUtf8(ref) + " and merged " + shortId(s.theirs) +
           ", writing " + someNames(std::vector<std::string>(s.writes.begin(), s.writes.end())) + "; " + run +
           ". The task's checkout " + worktree + " and its branch " + branch +
           " were kept: git worktree remove --force " + ksproc::quote(worktree) + " && git branch -D " +
           ksproc::quote(branch) + " removes them with what they hold";
}

// Settles one record's checkout; `said` tells what was done or left.
// `file` is the record's own path, for the user to remove.
Verdict settle(const Entry& e, const std::string& file, std::string& said) {
    const MergeState& s = e.state;
    const std::string where = ksutil::validUtf8(s.top);
    const std::string task = "a task's merge of " + ksutil::validUtf8(s.branch) + " that ended in the middle";
    struct stat st;
    const int unreached = e.topKey.empty() ? ENOENT : ::stat(s.top.c_str(), &st) != 0 ? errno : 0;
    if (unreached != 0) {
        // A disk not mounted, a folder moved for a while: what is left there
        // is settled once it is back.
        said = where + ": " + task + " waits for that checkout to be back (" + ksutil::errnoText(unreached) +
               "); it is looked at again at each start until it is. To forget it, remove " +
               ksutil::validUtf8(file);
        return Verdict::Away;
    }
    const std::string git = gitFolder(s.top);
    if (pathKey(s.top) != e.topKey || git.empty() || pathKey(git) != e.gitKey) {
        said = anotherCheckout(s, task);
        return Verdict::Another;
    }
    const ksproc::Options o = cleanupOptions();
    const std::string lock = gitPath(s.top, "index.lock");
    // The killed program's git may still run (a hook that takes its time).
    if (lock.empty() || ksgit::gitAtWork({realFolder(s.top), realFolder(ksutil::dirName(lock))}, lock)) {
        said = where + ": " + task + " is looked at again later: a git still works there";
        return Verdict::NotNow;
    }
    if (entryExists(lock)) {
        said = where + ": " + task + " is looked at again later: git's index lock " + ksutil::validUtf8(lock) +
               " is there";
        return Verdict::NotNow;
    }
    const ksproc::Result refRun = ksgit::git(s.top, "symbolic-ref -q HEAD", o);
    const ksproc::Result headRun = ksgit::git(s.top, "rev-parse -q --verify HEAD", o);
    const std::string ref = succeeded(refRun) ? ksgit::firstLine(refRun.out) : std::string();
    const std::string head = succeeded(headRun) ? ksgit::firstLine(headRun.out) : std::string();
    std::string mergeHead;
    const std::string mergeHeadFile = gitPath(s.top, "MERGE_HEAD");
    const bool merging = entryExists(mergeHeadFile);
    if (merging) {
        std::string text;
        if (ksutil::readBoundedFile(mergeHeadFile, 4096, text) == ksutil::BoundedRead::Read)
            mergeHead = ksgit::firstLine(text);
    }
    const bool oursOrNone = !merging || mergeHead == s.theirs;
    const std::string names = someNames(std::vector<std::string>(s.writes.begin(), s.writes.end()));

    if (ref == s.ref && head == s.head && oursOrNone) {
        const ksproc::Result indexRun = ksgit::git(s.top, "write-tree", o);
        const std::string index = succeeded(indexRun) ? ksgit::firstLine(indexRun.out) : std::string();
        std::vector<std::string> differ;
        std::string why;
        const bool filesKnown = writtenDiffer(s.top, s.writes, differ, why);
        if (index == s.treeBefore && !merging && filesKnown && differ.empty()) return Verdict::Nothing;
        if (index == s.tree && filesKnown && differ.empty()) {
            // Back from the merge's result to the index before: git writes
            // only the paths whose entries differ between the two, which are
            // the merge's, and never enters a submodule.
            const std::string args = "-c submodule.recurse=false read-tree --no-recurse-submodules -m -u " +
                                     ksproc::quote(s.tree) + " " + ksproc::quote(s.treeBefore);
            const ksproc::Result back = ksgit::git(s.top, args, o);
            if (!succeeded(back)) {
                said = where + ": " + task + " could not be undone yet (" +
                       ksgit::failureLine(back, false, "read-tree", kCleanupMs) + "); it is tried again later";
                return Verdict::NotNow;
            }
            // What git keeps of a merge in progress (MERGE_HEAD of the
            // task's commit, its message) goes as git's own --quit clears it.
            ksgit::git(s.top, "-c submodule.recurse=false merge --quit", o);
            said = where + ": " + task + " was undone: " + names + " are as they were";
            return Verdict::Undone;
        }
        // The user has staged or changed things since: theirs now.
        if (merging) {
            said = where + ": " + task + " is still in progress there, and the checkout has changed since, so "
                   "nothing was undone. Run git commit there to finish it, or git merge --abort to undo it "
                   "(with what was staged since).";
        } else {
            said = where + ": " + task + " may have left its files staged or written there (" + names +
                   "), and the checkout has changed since, so nothing was undone. Check git status there; "
                   "git restore --staged --worktree --source=HEAD -- <file> gives back the last commit's.";
        }
        return Verdict::Other;
    }
    if (ref == s.ref && !head.empty() && oursOrNone) {
        // Committed: the merge commit of the recorded parents with the tree
        // worked out.
        const ksproc::Result parents = ksgit::git(s.top, "rev-list --parents -n 1 " + ksproc::quote(head), o);
        const ksproc::Result tree = ksgit::git(s.top, "rev-parse -q --verify " + ksproc::quote(head + "^{tree}"), o);
        const bool made = succeeded(parents) && succeeded(tree) &&
                          ksgit::firstLine(parents.out) == head + " " + s.head + " " + s.theirs &&
                          ksgit::firstLine(tree.out) == s.tree;
        if (made) {
            if (merging) {
                const ksproc::Result quit = ksgit::git(s.top, "-c submodule.recurse=false merge --quit", o);
                if (!succeeded(quit)) {
                    said = where + ": " + task + " was committed, but git still says it is merging (" +
                           ksgit::failureLine(quit, false, "merge", kCleanupMs) + "): run git merge --quit there";
                    return Verdict::Other;
                }
            }
            MergedTask handle;
            {
                std::lock_guard<std::mutex> lock(handler().mutex);
                handle = handler().handle;
            }
            TaskLeft left;
            if (handle) {
                left = handle(s);
            } else {
                left.kept = true;
                left.said = "the task's checkout and branch are kept";
            }
            said = where + ": " + task + " was committed as " + shortId(head) + "; it is finished" +
                   (left.said.empty() ? std::string() : ", and " + left.said);
            return left.kept ? Verdict::Kept : Verdict::Finished;
        }
    }
    if (!merging && !head.empty() &&
        succeeded(ksgit::git(s.top, "merge-base --is-ancestor " + ksproc::quote(s.theirs) + " " + head, o))) {
        said = where + ": " + task + " was committed, and the checkout has moved on since; the task's checkout " +
               ksutil::validUtf8(s.worktree) + " and its branch were kept: git worktree remove " +
               ksproc::quote(ksutil::validUtf8(s.worktree)) + " && git branch -d " +
               ksproc::quote(ksutil::validUtf8(s.branch)) + " removes them";
        return Verdict::Other;
    }
    if (merging && mergeHead != s.theirs) {
        said = where + ": " + task + " left nothing that can be told apart from the merge in progress there now, "
               "which is not the task's, so nothing was undone. Check git status there.";
        return Verdict::Other;
    }
    said = where + ": " + task + " may have left changes there (" + names +
           "), and the checkout has changed since, so nothing was undone. Check git status there" +
           (merging ? "; git merge --quit ends what git still keeps of the merge." : ".");
    return Verdict::Other;
}

}  // namespace

bool Record::begin(const MergeState& state, std::string& error, const std::string& gitDir) {
    const ksutil::OwnFolder folder = recordFolder();
    if (!folder) {
        error = folder.error();
        return false;
    }
    Entry e{state, pathKey(state.top), pathKey(gitDir.empty() ? gitFolder(state.top) : gitDir)};
    if (e.topKey.empty() || e.gitKey.empty()) {
        error = ksutil::validUtf8(state.top) + ": its repository could not be told";
        return false;
    }
    return keepRecordFile(folder, kDraftPrefix, kRecordPrefix, encode(e), folder_, file_, name_, error);
}

void Record::end() {
    if (name_.empty()) return;
    ::unlinkat(folder_.get(), name_.c_str(), 0);
    name_.clear();
    file_.reset();
}

void setMergedTask(const void* owner, MergedTask handle) {
    std::lock_guard<std::mutex> lock(handler().mutex);
    if (!handle && handler().owner != owner) return;  // another's since
    handler().owner = handle ? owner : nullptr;
    handler().handle = std::move(handle);
}

std::vector<Leftover> settleLeftovers(const std::string& top, bool atStart) {
    Settling how;
    how.atStart = atStart;
    return settleLeftovers(top, how);
}

namespace {

// Judges the record `name` when it is one of top's ("" for any), adding
// what it found to `found` and telling `tell`.
void judgeRecord(const ksutil::OwnFolder& folder, const std::string& name, const std::string& top,
                 const std::string& wanted, const std::string& realTop, bool atStart,
                 const std::function<void(const Leftover&)>& tell, std::vector<Leftover>& found) {
    // Held: its program still merges.
    const ksproc::UniqueFd fd = unheldRecord(folder, name);
    if (!fd) return;
    if (ksutil::startsWith(name, kDraftPrefix)) {
        ::unlinkat(folder.fd(), name.c_str(), 0);  // its merge never began
        return;
    }
    std::string text;
    Entry e;
    const std::string file = ksutil::pathJoin(folder.path(), name);
    Leftover left;
    if (!readWhole(fd.get(), text) || !decode(text, e)) {
        // Not one this program can judge (an earlier version's): it
        // changes nothing, and says so at start, where it goes.
        if (!top.empty()) return;
        left.said = ksutil::validUtf8(file) + ": a record of a task's merge that ended in the middle, in a form "
                    "this version does not read, was dropped; nothing was changed for it";
        ::unlinkat(folder.fd(), name.c_str(), 0);
    } else {
        // The checkout it was made in, or whatever stands at its path now
        // (told by the path's text: another record's path is never looked
        // up, which could wait on a hung mount).
        if (!top.empty() && (wanted.empty() || (e.topKey != wanted && e.state.top != top && e.state.top != realTop)))
            return;
        left.top = e.state.top;
        const Verdict v = settle(e, file, left.said);
        left.settled = v == Verdict::Nothing || v == Verdict::Undone || v == Verdict::Finished || v == Verdict::Kept;
        left.kept = v == Verdict::NotNow;
        if (v == Verdict::Nothing) left.said.clear();
        // What the start says is said again by the next write into that
        // checkout, the reply the user sees, and then it goes.
        const bool toldLater = v == Verdict::Other || v == Verdict::Another || v == Verdict::Kept;
        const bool keep = left.kept || v == Verdict::Away || (toldLater && atStart);
        if (!keep) ::unlinkat(folder.fd(), name.c_str(), 0);
    }
    if (tell) tell(left);
    found.push_back(std::move(left));
}

// The checkout the record `name` names, read without taking it ("" when
// it names none that this version reads).
std::string recordTop(const ksutil::OwnFolder& folder, const std::string& name) {
    const ksproc::UniqueFd fd(::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string text;
    Entry e;
    return fd && readWhole(fd.get(), text) && decode(text, e) ? e.state.top : std::string();
}

}  // namespace

std::vector<Leftover> settleLeftovers(const std::string& top, const Settling& how) {
    const std::string wanted = top.empty() ? std::string() : pathKey(top);
    const std::string realTop = top.empty() ? std::string() : realFolder(top);
    const bool atStart = how.atStart;
    // Nothing was ever recorded: no folder is made for it here.
    return walkRecords(
        ksutil::ownFolder(ksutil::Place::Data, {"merges"}, false), kRecordPrefix, kDraftPrefix, how,
        [top, wanted, realTop, atStart](const ksutil::OwnFolder& folder, const std::string& name,
                                        const std::function<void(const Leftover&)>& tell,
                                        std::vector<Leftover>& found) {
            judgeRecord(folder, name, top, wanted, realTop, atStart, tell, found);
        },
        recordTop);
}

std::string leftoverNote(const std::vector<Leftover>& found) {
    std::string note;
    for (const Leftover& l : found)
        if (!l.said.empty() && !l.kept) note += (note.empty() ? "" : "\n") + l.said + (l.said.back() == '.' ? "" : ".");
    return note;
}

}  // namespace kscheckout
