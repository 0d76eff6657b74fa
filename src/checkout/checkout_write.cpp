#include "checkout_write.h"

#include "git.h"
#include "record.h"
#include "stale_lock.h"
#include "steps.h"
#include "util.h"

#include <thread>

#include <climits>
#include <cstdint>

#include <sys/stat.h>

namespace kscheckout {

namespace {

// Putting a checkout back.
constexpr uint32_t kPutBackMs = kCleanupMs;

// The commit a revision names, read even while the program ends.
std::string commitNow(const std::string& top, const std::string& revision) {
    const ksproc::Result r =
        ksgit::git(top, "rev-parse -q --verify " + ksproc::quote(revision + "^{commit}"), cleanupOptions());
    return succeeded(r) ? ksgit::firstLine(r.out) : std::string();
}

// Whether git says no such ref exists (not when it could not tell).
bool refAbsent(const std::string& top, const std::string& ref) {
    const ksproc::Result r = ksgit::git(top, "rev-parse -q --verify " + ksproc::quote(ref), cleanupOptions());
    return r.ok && !r.timedOut && r.exitCode == 1;
}

// HEAD as it stands, read even while the program ends: its commit and the
// branch it names ("HEAD" when on none) in one run; before the first commit
// in two.
ksgit::HeadState headNow(const std::string& top) {
    ksgit::HeadState head;
    const ksproc::Result both =
        ksgit::git(top, "rev-parse " + ksproc::quote("HEAD^{commit}") + " --symbolic-full-name HEAD", cleanupOptions());
    const std::vector<std::string> lines = ksutil::split(ksutil::trim(both.out), '\n');
    if (succeeded(both) && lines.size() == 2 && ksgit::isHash(lines[0])) {
        head.commit = lines[0];
        if (ksutil::startsWith(lines[1], "refs/")) head.ref = lines[1];
        return head;
    }
    const ksproc::Result ref = ksgit::git(top, "symbolic-ref -q HEAD", cleanupOptions());
    if (succeeded(ref)) head.ref = ksgit::firstLine(ref.out);
    head.commit = commitNow(top, "HEAD");
    return head;
}

std::string shortName(const std::string& ref) {
    return ksutil::validUtf8(ksutil::startsWith(ref, "refs/heads/") ? ref.substr(11) : ref);
}

// After a write that moved HEAD from `before` to `after` and did not go
// through: HEAD, and the branch it moved, back as they were; a branch the
// write made (`made`: it did not exist before) goes. "" when done, else
// what was left.
std::string setHeadBack(const std::string& top, const ksgit::HeadState& before, const ksgit::HeadState& after,
                        bool made) {
    const ksproc::Options o = cleanupOptions();
    std::string left;
    auto step = [&](const std::string& args, const std::string& what) {
        const ksproc::Result r = ksgit::git(top, args, o);
        if (!succeeded(r) && left.empty())
            left = what + " could not be set back (" + ksgit::failureLine(r, false, args, kPutBackMs) + ")";
    };
    if (after.ref == before.ref && !before.ref.empty()) {
        // The branch itself moved: back to its commit, only while it is the
        // one the write left.
        if (after.commit != before.commit) {
            if (before.commit.empty())
                step("update-ref -d " + ksproc::quote(before.ref) + " " + after.commit, shortName(before.ref));
            else
                step("update-ref " + ksproc::quote(before.ref) + " " + before.commit + " " + after.commit,
                     shortName(before.ref));
        }
        return left;
    }
    if (!before.ref.empty())
        step("symbolic-ref HEAD " + ksproc::quote(before.ref), "HEAD");
    else if (!before.commit.empty())
        step("update-ref --no-deref HEAD " + before.commit, "HEAD");
    if (made && !after.ref.empty() && commitNow(top, after.ref) == after.commit && left.empty())
        step("branch -D " + ksproc::quote(shortName(after.ref)), "the branch " + shortName(after.ref));
    return left;
}

// A write git said it made, but whose files do not hold what it wrote: what
// the reply says, HEAD and the files put back.
std::string shortWrite(Write& w, const ksgit::HeadState& before, const ksgit::HeadState& after, bool made,
                       const std::vector<std::string>& paths, const std::string& what, const ksproc::Result& run) {
    // Git's own first words on it, when it said any ("error: unable to write
    // file ...").
    const std::string said = ksgit::wholeFirstLine(run.err, run.errCut);
    std::string text = "git " + what + ", but could not write " + someNames(paths) + " as it should have (" +
                       (said.empty() ? std::string("a full disk?") : said) + "), so that was undone";
    const std::string head = setHeadBack(w.top(), before, after, made);
    const std::string files = w.putBack();
    if (head.empty() && files.empty()) return text + ": HEAD, the index and the files are as they were.";
    if (!head.empty()) text += "; but " + head + ": check git status there";
    if (!files.empty()) text += "; but " + files;
    return text + ".";
}

// The paths of a request as the door places them, from the top.
std::vector<std::string> relativePaths(const std::vector<std::string>& paths) {
    std::vector<std::string> rels;
    for (const std::string& p : paths) {
        if (!p.empty() && p[0] == '/') {
            const RepositoryPlace place = repositoryOf(p);
            if (!place.key.empty()) rels.push_back(place.rel);
        } else {
            rels.push_back(p);
        }
    }
    return rels;
}

// The blob id of an entry as a scope names it ("f" + id (+ "x"), "l" + id).
std::string blobOf(const std::string& entry) {
    std::string id = entry.substr(1);
    if (!id.empty() && id.back() == 'x') id.pop_back();
    return id;
}

void addNote(std::string& note, const std::string& more) {
    if (!more.empty()) note += (note.empty() ? "" : "\n") + more;
}

}  // namespace

Write::Write(const std::string& top, bool settle, const std::string& indexLock) : top_(top), settle_(settle) {
    // Closed on the whole checkout before any git runs for the write: what
    // git runs of the user's (a hook of any name, a filter, a merge driver,
    // an fsmonitor program) may write anywhere in it.
    door_.reset(new DoorClosed(top_, {}, kDoorWaitMs, kGitWriting, settle_, true));
    if (!door_->closed()) {
        refusal_ = door_->refusal();
        door_.reset();
        return;
    }
    lock_ = indexLock.empty() ? gitPath(top_, "index.lock") : indexLock;
    std::vector<Leftover> found = settleLeftovers(top);
    for (Leftover& l : settleWrites(top)) found.push_back(std::move(l));
    leftovers_ = leftoverNote(found);
    for (const Leftover& l : found)
        if (l.kept && notNow_.empty()) notNow_ = l.said;
}

Write::~Write() = default;

ksproc::Options Write::options(uint32_t timeoutMs) const {
    ksproc::Options o = ksgit::messageOptions(timeoutMs);
    o.out = {ksgit::kGitOutputCap, ksproc::OverCap::Stop};
    o.cleanup = settle_;
    return o;
}

ksproc::Result Write::run(const std::string& args, ksproc::Options options) const {
    // A git ended by a signal (its time limit, a file size limit) may leave
    // its index lock, which would refuse the put-back and every command the
    // reply names: one it left, and no one else's, goes.
    const bool there = lock_.empty() || entryExists(lock_);
    ksproc::Result r = ksgit::git(top_, args, std::move(options));
    if (!there) ksgit::removeLockOurGitLeft(top_, lock_, r);
    return r;
}

bool Write::record(const std::string& what, const ksgit::HeadState& head, const std::string& to, std::string& error) {
    if (settle_) return true;  // ending: no later start is to look at it
    return record_.begin(WriteState{top_, head.ref, head.commit, to, what}, error);
}

bool Write::held(std::string& error) const {
    if (door_) return true;
    error = refusal_;
    return false;
}

void Write::fromIndex(const std::string& to, Scope& scope) const {
    const ksproc::Result index = run("write-tree", options(kGitMs));
    std::string why;
    if (!to.empty() && succeeded(index)) treeChanges(top_, ksgit::firstLine(index.out), to, scope, why);
}

bool Write::open(const Scope& scope, std::string& error) {
    writes_.insert(scope.writes.begin(), scope.writes.end());
    return held(error);
}

bool Write::read(const Scope& scope, bool withUserChanges, std::string& error, bool gitChecks) {
    scope_ = scope;
    // The index as it is, so that one git wrote before it failed is put back
    // too; read beside the files.
    std::string tree;
    ksproc::Beside index([&] {
        const ksproc::Result r = run("write-tree", options(kLongMs));
        if (succeeded(r)) tree = ksgit::firstLine(r.out);
    });
    std::unique_ptr<FilesBefore> files(new FilesBefore);
    std::vector<std::string> userChanges;
    // Whether every file the user changed is known: only then may a file be
    // taken for HEAD's by its size.
    bool changesKnown = !withUserChanges;
    if (withUserChanges) {
        if (!FilesBefore::listUserChanges(top_, writes_, userChanges, error)) return settle_;
        // Every path git sets aside and puts back, those it writes too: it
        // may leave the user's change (or a conflict with it) there.
        const ksproc::Result changed = run("diff --name-only -z --no-renames HEAD --", options(kLongMs));
        changesKnown = succeeded(changed);
        if (changesKnown) userChanges_ = pathSet(changed.out);
        userChanges_.insert(userChanges.begin(), userChanges.end());
    }
    bool read = false;
    if (gitChecks && changesKnown && !scope.filters && !scope.from.empty() && !scope.to.empty()) {
        // The blobs' sizes tell which files are HEAD's unread, and later
        // which git wrote whole: both trees listed beside the look at the
        // files.
        std::map<std::string, uint64_t> sizes, theirs;
        std::string why, otherWhy;
        bool head = false, listed = false;
        std::thread ours([&] { head = treeSizes(top_, scope.from, scope.writes, sizes, why); });
        std::thread other([&] { listed = treeSizes(top_, scope.to, scope.writes, theirs, otherWhy); });
        const bool looked = files->look(top_, scope.writes, error);
        ours.join();
        other.join();
        if (looked && head && listed) {
            sizes.insert(theirs.begin(), theirs.end());
            sizes_ = std::move(sizes);
            read = files->readTracked(scope.writes, scope.head, sizes_, error, userChanges_);
            for (const std::string& p : scope_.writes) {
                const auto it = scope_.theirs.find(p);
                const std::string want = it == scope_.theirs.end() ? std::string("-") : it->second;
                const auto size = want[0] == 'f' || want[0] == 'l' ? sizes_.find(blobOf(want)) : sizes_.end();
                expected_.push_back({&p, want[0], size == sizes_.end() ? UINT64_MAX : size->second, want.back() == 'x'});
            }
        } else if (looked) {
            files.reset(new FilesBefore);
            read = files->read(top_, scope.writes, scope.head, error);
        }
    } else {
        // Read behind the closed door: nothing of ours writes them from here on.
        read = files->read(top_, scope.writes, scope.head, error);
    }
    if (!read || (withUserChanges && !files->readUserChanges(userChanges, error))) {
        // While the program ends they cannot be read (its runs are refused):
        // the change goes on without a put-back, as git's own would.
        return settle_;
    }
    index.join();
    treeBefore_ = tree;
    files_ = std::move(files);
    return true;
}

bool Write::writtenShort(const std::string& from, const std::string& to, const std::set<std::string>& leave,
                         std::vector<std::string>& paths, std::string& error, bool asked) const {
    paths.clear();
    const std::string start = from.empty() ? treeBefore_ : from;
    if (start.empty()) {
        error = "git could not tell what the checkout held before";
        return false;
    }
    Scope read;
    const bool sized = asked && !expected_.empty();
    // The change read before, when it was listed from this very `from`:
    // git is not asked for it again.
    const bool known = sized || (asked && files_ && !from.empty() && scope_.from == from);
    if (!known && !treeChanges(top_, start, to, read, error)) return false;
    const Scope& changed = known ? scope_ : read;
    // First by size, where the blobs' sizes are known: a file git could not
    // write (left empty or cut short) has not its blob's. The rest, and
    // every path where they are not known, by their text. Several at once:
    // each is a call into the file system.
    std::set<std::string> doubtful;
    if (!sized) {
        for (const std::string& p : changed.writes)
            if (!leave.count(p)) doubtful.insert(p);
    } else {
        const size_t workers = expected_.size() < 2048 ? 1 : 4;
        std::vector<std::vector<const std::string*>> found(workers);
        auto part = [&](size_t w) {
            for (size_t i = w; i < expected_.size(); i += workers) {
                const Expected& e = expected_[i];
                struct stat st;
                const bool there = ::lstat((top_ + "/" + *e.path).c_str(), &st) == 0;
                bool fits = false;
                if (e.kind == '-') {
                    fits = !there;
                } else if (e.kind == 'c') {
                    fits = true;  // a submodule: its own checkout
                } else if (there) {
                    fits = uint64_t(st.st_size) == e.size &&
                           (e.kind == 'l' ? S_ISLNK(st.st_mode)
                                          : S_ISREG(st.st_mode) && e.executable == ((st.st_mode & S_IXUSR) != 0));
                }
                if (!fits) found[w].push_back(e.path);
            }
        };
        std::vector<std::thread> threads;
        for (size_t w = 1; w < workers; ++w) threads.emplace_back(part, w);
        part(0);
        for (std::thread& t : threads) t.join();
        for (const auto& paths : found)
            for (const std::string* p : paths)
                if (!leave.count(*p)) doubtful.insert(*p);
    }
    if (doubtful.empty()) return true;
    // Files that differ from the index, and index entries that differ from
    // what git was to write: a file git could not write is both, or the
    // first where git wrote its index anyway. By their text: the index is
    // not refreshed here, and plumbing's diff-files would name every file
    // whose times alone changed.
    // Both listings at once: neither writes anything.
    const bool whole = doubtful.size() > 64;  // past that, one listing of everything costs less
    const std::string commands[2] = {
        "diff --name-only -z --no-renames --ignore-submodules=all",
        "diff-index --cached --name-only -z --ignore-submodules=all " + ksproc::quote(to)};
    std::set<std::string> differ[2];
    std::string why[2];
    bool listed[2] = {false, false};
    auto list = [&](int i) {
        if (!whole) {
            listed[i] = listInBatches(top_, commands[i], doubtful, [&](const std::string& p) { differ[i].insert(p); },
                                      why[i]);
            return;
        }
        const ksproc::Result r = run(commands[i] + " --", options(kLongMs));
        listed[i] = succeeded(r);
        if (listed[i])
            differ[i] = pathSet(r.out);
        else
            why[i] = ksgit::failureLine(r, false, commands[i], kLongMs);
    };
    {
        ksproc::Beside second([&] { list(1); });
        list(0);
    }
    for (int i = 0; i < 2; ++i) {
        if (!listed[i]) {
            error = why[i];
            return false;
        }
    }
    for (const std::string& p : doubtful)
        if (differ[0].count(p) || differ[1].count(p)) paths.push_back(p);
    return true;
}

std::string Write::putBack() {
    ksproc::Options cleanup = options(kPutBackMs);
    cleanup.cleanup = true;
    std::string said;
    // git writes the index after the files: one it wrote goes back first.
    // The index alone: no file, and no submodule, is written by this.
    const ksproc::Result tree = run("write-tree", cleanup);
    if (!treeBefore_.empty() && (!succeeded(tree) || ksgit::firstLine(tree.out) != treeBefore_)) {
        const ksproc::Result back = run("read-tree " + ksproc::quote(treeBefore_), cleanup);
        if (!succeeded(back))
            said = "its index could not be put back (" + ksgit::failureText(back, "read-tree", kPutBackMs, false) +
                   "): run git read-tree " + treeBefore_ + " there";
    }
    if (!files_) {
        if (writes_.empty()) return said;
        return (said.empty() ? std::string() : said + "; ") + "what it wrote could not be read before, so " +
               someNames(std::vector<std::string>(writes_.begin(), writes_.end())) +
               " may differ from the last commit: run git status there";
    }
    // On a full disk the files git left half-written hold the room their
    // own bytes need: those that were the last commit's (git gives their
    // bytes back) and differ from it now are removed first.
    const std::vector<std::string> copies = files_->headCopies();
    if (!copies.empty()) {
        const ksproc::Result differ = run("diff-files --name-only -z --no-renames --ignore-submodules=all", cleanup);
        const std::set<std::string> changed = pathSet(differ.out);
        for (const std::string& p : copies) {
            struct stat st;
            const std::string file = ksutil::pathJoin(top_, p);
            if (changed.count(p) && ::lstat(file.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(file.c_str());
        }
    }
    std::vector<std::string> left;
    std::string why;
    if (!files_->putBack(left, why)) left.assign(writes_.begin(), writes_.end());
    // The index's record of the files put back, so that they show unchanged.
    run("update-index -q --refresh --ignore-submodules", cleanup);
    if (left.empty()) return said;
    // What stands where the run wrote, and how to undo it: files the last
    // commit has come back from it; those it has not were not there before.
    std::vector<std::string> restore, remove;
    for (const std::string& path : left) {
        const ksproc::Result has = run("cat-file -e " + ksproc::quote("HEAD:" + path), cleanup);
        (succeeded(has) ? restore : remove).push_back(path);
    }
    // Named one by one while they are few; past that, by how to find them.
    auto command = [](const char* start, const std::vector<std::string>& paths) {
        if (paths.size() > ksgit::kConflictNamesShown) return std::string(start) + " <each of them>";
        std::string text = start;
        for (const std::string& p : paths) text += " " + ksproc::quote(ksutil::validUtf8(p));
        return text;
    };
    std::string how;
    if (!restore.empty()) how = command("git checkout HEAD --", restore);
    if (!remove.empty()) how += (how.empty() ? "" : " and ") + command("rm -rf --", remove);
    return (said.empty() ? std::string() : said + "; ") + "these files could not be put back as they were: " +
           someNames(left) + (why.empty() ? std::string() : " (" + why + ")") +
           ". Once there is room, run " + how + " there, after saving any of them you changed yourself";
}

// ---------------------------------------------------------------- the user's writes

bool switchBranch(const std::string& top, const std::string& name, bool create, std::string& output,
                  std::string& note, std::string& error) {
    // The closing "--" leaves no room for paths: a name that is no branch
    // is refused by git instead of restoring a file or folder of that name
    // from the index. A branch only on a remote still gets its tracking one.
    const std::string args = std::string(create ? "checkout -b " : "checkout ") + ksproc::quote(name) + " --";
    const uint32_t limit = ksgit::changeTimeoutMs(ksgit::kCheckoutTimeoutMs);
    Write w(top);
    if (!w.held(error)) {
        error = "nothing was checked out: " + error;
        return false;
    }
    addNote(note, w.leftovers());
    // Where git goes and whether filters are set up, read beside HEAD.
    Scope scope, filters;
    SwitchTarget target;
    ksproc::Beside reading([&] { readFilters(top, filters); });
    ksproc::Beside finding([&] {
        if (!create) target = switchTarget(top, name);
    });
    const ksgit::HeadState before = headNow(top);
    finding.join();
    if (create) {
        // A new branch starts where HEAD is: nothing is written.
        target.commit = before.commit;
        target.ref = "refs/heads/" + name;
        target.exact = true;
        target.made = true;
        target.absent = refAbsent(top, target.ref);
    } else {
        std::string why;
        if (before.commit.empty()) {
            // An unborn HEAD: git checks out over the index as it is.
            w.fromIndex(target.commit, scope);
        } else if (!target.commit.empty() && !treeChanges(top, before.commit, target.commit, scope, why)) {
            scope = Scope();  // nothing read before: a failed write is said, not put back
        }
    }
    reading.join();
    scope.filters = filters.filters;
    // Into an unborn HEAD git may write over what the index alone holds:
    // every file is read.
    if (!w.open(scope, error) || !w.read(scope, false, error, !before.commit.empty()) ||
        !w.record("checked out " + ksutil::validUtf8(name), before, target.commit, error)) {
        error = "nothing was checked out: " + error;
        return false;
    }
    const ksproc::Result r = w.run(args, ksgit::changeOptions(limit));
    output = r.out + r.err;
    bool done = succeeded(r);
    if (!done && r.timedOut) {
        // Done when HEAD is on the branch, or (a name that is no local
        // branch, such as a remote one) has moved to its commit, detached.
        const ksgit::HeadState after = ksgit::readHead(top);
        if (after.ref == "refs/heads/" + name ||
            (after.ref.empty() && !after.commit.empty() && !(after == before) &&
             after.commit == ksgit::commitOf(top, name))) {
            addNote(note, ksgit::hookStopped("post-checkout", limit));
            done = true;
        }
    }
    if (done) {
        // Git says it switched; its files must say so too (a checkout that
        // could not write a file still exits 0).
        const ksgit::HeadState after = headNow(top);
        std::vector<std::string> unwritten;
        std::string why;
        if (after.commit.empty() ||
            !w.writtenShort(before.commit, after.commit, {}, unwritten, why, after.commit == target.commit)) {
            if (after.commit.empty()) return true;  // still unborn: nothing was written
            error = "git checked out " + ksutil::validUtf8(name) + ", but whether it wrote every file could not be "
                    "told (" + why + "). Check git status there.";
            return false;
        }
        if (unwritten.empty()) return true;
        // Only a branch git made goes again with the checkout undone.
        error = shortWrite(w, before, after, target.absent && after.ref == "refs/heads/" + name, unwritten,
                           "checked out " + ksutil::validUtf8(name), r);
        return false;
    }
    error = ksgit::failureText(r, args, limit, false);
    // Stopped part-way (a full disk): what it wrote goes back.
    if (ksgit::readHead(top) == before) {
        const std::string left = w.putBack();
        if (!left.empty()) error += "\nHEAD did not move, but " + left + ".";
    }
    return false;
}

bool mergeBranch(const std::string& top, const std::string& branch, std::string& output, std::string& note,
                 std::string& error) {
    const std::string args = "merge --no-edit " + ksproc::quote(branch);
    const uint32_t limit = ksgit::changeTimeoutMs(ksgit::kMergeTimeoutMs);
    Write w(top);
    if (!w.held(error)) {
        error = "nothing was merged: " + error;
        return false;
    }
    addNote(note, w.leftovers());
    const ksgit::HeadState before = headNow(top);
    MergeResult result;
    std::string why;
    const std::string theirs = ksgit::commitOf(top, branch);
    if (before.commit.empty()) {
        // Into an unborn HEAD git's merge checks the branch out.
        w.fromIndex(theirs, result);
    } else if (theirs.empty() || !workOutMergeAside(top, before.commit, theirs, result, why)) {
        // No tree to be had (two histories with nothing in common, say):
        // what git's merge writes is among what differs between the two.
        result = MergeResult();
        if (!theirs.empty()) treeChanges(top, before.commit, theirs, result, why);
    }
    readFilters(top, result);
    // Git may set the user's changes aside and put them back (an autostash,
    // whichever setting asks for it): they are read, and kept out of the
    // check of what git wrote.
    if (!w.open(result, error) || !w.read(result, true, error, !before.commit.empty()) ||
        !w.record("merged " + ksutil::validUtf8(branch), before, theirs, error)) {
        error = "nothing was merged: " + error;
        return false;
    }
    ksproc::Result r = w.run(args, ksgit::changeOptions(limit));
    output = r.out + r.err;
    bool done = succeeded(r);
    if (!done && r.timedOut && ksgit::mergeMade(top, before, branch)) {
        addNote(note, ksgit::hookStopped("post-merge", limit));
        done = true;
    }
    if (done) {
        const ksgit::HeadState after = headNow(top);
        std::vector<std::string> unwritten;
        if (after.commit.empty() || after.commit == before.commit) return true;  // already up to date
        if (!w.writtenShort(before.commit, after.commit, w.userChanges(), unwritten, why)) {
            error = "git merged " + ksutil::validUtf8(branch) + ", but whether it wrote every file could not be "
                    "told (" + why + "). Check git status there.";
            return false;
        }
        if (unwritten.empty()) return true;
        error = shortWrite(w, before, after, false, unwritten, "merged " + ksutil::validUtf8(branch), r);
        return false;
    }
    error = ksgit::failureText(r, args, limit, true);
    // Stopped part-way (a full disk) and not for a conflict, which git
    // leaves for the user to resolve: what it wrote goes back.
    if (ksgit::readHead(top) == before && !ksgit::mergeInProgress(top)) {
        const std::string left = w.putBack();
        if (!left.empty()) error += "\nNothing was merged, but " + left + ".";
    }
    return false;
}

bool discardPaths(const std::string& top, const std::vector<std::string>& paths,
                  const std::function<bool(std::string& error)>& runGit, std::string& note, std::string& error) {
    Write w(top);
    addNote(note, w.leftovers());
    Scope scope;
    for (const std::string& p : relativePaths(paths)) scope.writes.insert(p);
    // No save lands in the checkout between git's read of these files and
    // the end of its write and its hooks.
    if (!w.open(scope, error)) {
        error = "nothing was discarded: " + error;
        return false;
    }
    return runGit(error);
}

bool runHeld(const std::string& top, const std::function<bool(std::string& error)>& runGit, std::string& note,
             std::string& error) {
    Write w(top);
    if (!w.held(error)) return false;
    addNote(note, w.leftovers());
    return runGit(error);
}

// ---------------------------------------------------------------- a pull's steps

namespace {

// The changes a pull makes besides its merge run without the user's hooks:
// git's pull makes them inside itself, where it runs none.
constexpr const char* kNoHooks = "-c core.hooksPath=/dev/null ";

// The options of a change a pull makes, named as git's pull names them. A
// change that puts the checkout right after the program began to end
// (`settle`) runs even then.
ksproc::Options pullChange(uint32_t limit, bool settle) {
    ksproc::Options o = ksgit::changeOptions(limit);
    o.cleanup = settle;
    o.env["GIT_REFLOG_ACTION"] = ksgit::kPullReflogAction;
    return o;
}

}  // namespace

bool bringAlong(const std::string& top, const std::string& ref, const std::string& orig, const std::string& curr,
                bool settle, std::string& output, std::string& error) {
    const uint32_t limit = ksgit::changeTimeoutMs(ksgit::kMergeTimeoutMs);
    const std::string rewind = std::string(kNoHooks) + "update-ref -m " +
                               ksproc::quote(std::string(ksgit::kPullReflogAction) + ": bring the working tree along") +
                               " " + ksproc::quote(ref) + " ";
    const std::string setBack = "\nThe fetch had moved " + shortName(ref) + " to " + curr + "; it was set back to " +
                                orig + ", where its index and files are. ";
    Write w(top, settle);
    Scope scope;
    std::string why;
    if (!treeChanges(top, orig, curr, scope, why)) scope = Scope();
    readFilters(top, scope);
    const bool closed = w.open(scope, why) && w.read(scope, false, why);
    const ksproc::Result back = w.run(rewind + orig + " " + curr, pullChange(limit, settle));
    if (!succeeded(back)) {
        error = ksgit::failureText(back, "update-ref", limit, false);
        return false;
    }
    if (!closed || !w.record("pulled (bringing the working tree along to " + curr + ")", {ref, orig}, curr, why)) {
        error = "the working tree could not be brought along: " + why + setBack + "Pull again.";
        return false;
    }
    const std::string args = std::string(kNoHooks) +
                             "merge --ff-only --no-overwrite-ignore --no-autostash --no-squash --no-verify-signatures " +
                             curr;
    const ksproc::Result r = w.run(args, pullChange(limit, settle));
    output += r.out + r.err;
    const ksgit::HeadState now = headNow(top);
    if (now.ref == ref && now.commit == curr) {
        std::vector<std::string> unwritten;
        if (!w.writtenShort(orig, curr, {}, unwritten, why, true)) {
            error = "the working tree was brought along, but whether git wrote every file could not be told (" + why +
                    "). Check git status there.";
            return false;
        }
        if (unwritten.empty()) return true;
        // Back to orig, where the files are once put back.
        error = shortWrite(w, {ref, orig}, now, false, unwritten, "brought the working tree along", r) + setBack;
        return false;
    }
    error = ksgit::failureText(r, "merge", limit, false);
    if (now.ref == ref && now.commit == orig) {
        const std::string left = w.putBack();
        if (!left.empty()) {
            error += setBack + "But " + left + ".";
            return false;
        }
    }
    if (ksgit::endedBySignal(r)) return false;  // cut short: the branch stays with the files, at orig
    error += "\nfatal: Cannot fast-forward your working tree." + setBack +
             "Commit or stash your changes in the way, then pull again.";
    return false;
}

bool forward(const std::string& top, const std::string& from, const std::string& merged,
             const std::string& mergeOptions, bool submodules, std::string& output, std::string& note,
             std::string& error) {
    const uint32_t limit = ksgit::changeTimeoutMs(ksgit::kMergeTimeoutMs);
    Write w(top);
    std::string why;
    if (!w.held(why)) {
        error = "the pull fetched, but did not merge: " + why;
        return false;
    }
    addNote(note, w.leftovers());
    const ksgit::HeadState head = headNow(top);
    Scope scope;
    if (from.empty()) {
        w.fromIndex(merged, scope);
    } else if (!treeChanges(top, from, merged, scope, why)) {
        scope = Scope();
    }
    readFilters(top, scope);
    // git may set the user's changes aside and put them back (an
    // autostash, whichever setting asks for it).
    if (!w.open(scope, why) || !w.read(scope, true, why, !from.empty()) || !w.record("pulled", head, merged, why)) {
        error = "the pull fetched, but did not merge: " + why;
        return false;
    }
    const ksproc::Result r =
        w.run("merge --ff-only" + mergeOptions + " " + ksproc::quote(merged), pullChange(limit, false));
    output += r.out + r.err;
    bool done = succeeded(r);
    if (!done && r.timedOut && ksgit::mergeMade(top, head, merged)) {
        addNote(note, ksgit::hookStopped("post-merge", limit));
        done = true;
    }
    if (!done) {
        error = ksgit::failureText(r, "pull", limit, false);
        if (headNow(top) == head && !ksgit::mergeInProgress(top)) {
            const std::string left = w.putBack();
            if (!left.empty()) error += "\nNothing was pulled into the working tree, but " + left + ".";
        }
        return false;
    }
    const ksgit::HeadState after = headNow(top);
    if (!after.commit.empty() && after.commit != from) {
        std::vector<std::string> unwritten;
        if (!w.writtenShort(from, after.commit, w.userChanges(), unwritten, why, after.commit == merged)) {
            error = "git pulled, but whether it wrote every file could not be told (" + why +
                    "). Check git status there.";
            return false;
        }
        if (!unwritten.empty()) {
            error = shortWrite(w, head, after, false, unwritten, "pulled", r);
            return false;
        }
    }
    if (!submodules) return true;
    const ksproc::Result sub = w.run("submodule update --recursive --checkout", pullChange(limit, false));
    output += sub.out + sub.err;
    if (succeeded(sub)) return true;
    error = ksgit::failureText(sub, "submodule", limit, false);
    return false;
}

bool gitsOwnPull(const std::string& top, const std::function<ksproc::Result()>& runGit,
                 ksproc::Result& result, std::string& error) {
    Write w(top);
    if (!w.held(error)) return false;
    result = runGit();
    return true;
}

}  // namespace kscheckout
