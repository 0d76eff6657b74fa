#include "checkout_write.h"

#include "util.h"

#include <sys/stat.h>

namespace ksgit {

namespace {

// Working out what a run writes, reading the files, putting them back.
constexpr uint32_t kWorkOutMs = 120000;
constexpr uint32_t kPutBackMs = 20000;

bool succeeded(const ksproc::Result& r) { return r.ok && r.exitCode == 0; }

}  // namespace

std::string someNames(const std::vector<std::string>& paths) {
    std::string text;
    for (size_t i = 0; i < paths.size() && i < kConflictNamesShown; ++i)
        text += (i ? ", " : "") + ksutil::validUtf8(paths[i]);
    if (paths.size() > kConflictNamesShown)
        text += " and " + std::to_string(paths.size() - kConflictNamesShown) + " more";
    return text;
}

CheckoutWrite::CheckoutWrite(const std::string& root, bool settle) : root_(root), settle_(settle) {}

CheckoutWrite::~CheckoutWrite() = default;

ksproc::Options CheckoutWrite::options(uint32_t timeoutMs) const {
    ksproc::Options o = messageOptions(timeoutMs);
    o.out = {kGitOutputCap, ksproc::OverCap::Stop};
    o.cleanup = settle_;
    return o;
}

bool CheckoutWrite::close(const std::vector<std::string>& paths, std::string& error) {
    writes_.insert(paths.begin(), paths.end());
    if (!door_) {
        door_.reset(new ksws::DoorClosed(root_, paths, ksws::kDoorWaitMs, ksws::kGitWriting, settle_));
        if (!door_->closed()) {
            error = door_->refusal();
            door_.reset();
            return false;
        }
    } else if (!door_->widen(paths)) {
        error = door_->refusal();
        return false;
    }
    return true;
}

bool CheckoutWrite::readFiles(const std::map<std::string, std::string>& head, bool withUserChanges,
                              std::string& error) {
    // The index as it is, so that one git wrote before it failed is put back too.
    const ksproc::Result tree = git(root_, "write-tree", options(kWorkOutMs));
    treeBefore_ = succeeded(tree) ? firstLine(tree.out) : std::string();
    std::unique_ptr<ksdispatch::MergeWrites> files(new ksdispatch::MergeWrites);
    std::vector<std::string> userChanges;
    if (withUserChanges) {
        if (!ksdispatch::MergeWrites::listUserChanges(root_, writes_, userChanges, error)) return settle_;
        if (!close(userChanges, error)) return false;
    }
    // Read behind the closed door: nothing of ours writes them from here on.
    if (!files->read(root_, writes_, head, error) || (withUserChanges && !files->readUserChanges(userChanges, error))) {
        // While the program ends they cannot be read (its runs are refused):
        // the change goes on without a put-back, as git's own would.
        return settle_;
    }
    files_ = std::move(files);
    return true;
}

bool CheckoutWrite::before(const std::string& from, const std::string& to, bool withUserChanges, std::string& error) {
    std::map<std::string, std::string> head;
    std::vector<std::string> paths;
    if (!from.empty() && !to.empty()) {
        // ":<mode> <mode> <id> <id> <status> NUL <path> NUL" per path, from's side first.
        const std::string args = "diff-tree -r -z --no-renames --raw " + ksproc::quote(from) + " " + ksproc::quote(to);
        const ksproc::Result r = git(root_, args, options(kWorkOutMs));
        if (!succeeded(r)) {
            error = failureText(r, "diff-tree", kWorkOutMs, false);
            return false;
        }
        const std::vector<std::string> fields = ksutil::split(r.out, '\0');
        for (size_t i = 0; i + 1 < fields.size(); i += 2) {
            const std::string& path = fields[i + 1];
            const std::vector<std::string> raw = ksutil::split(fields[i], ' ');
            if (path.empty() || raw.size() != 5) continue;
            paths.push_back(path);
            if (raw[0] == ":100644") head[path] = "f" + raw[2];
            if (raw[0] == ":100755") head[path] = "f" + raw[2] + "x";
            if (raw[0] == ":120000") head[path] = "l" + raw[2];
        }
    }
    if (!close(paths, error)) return false;
    return readFiles(head, withUserChanges, error);
}

bool CheckoutWrite::beforeMerge(const std::string& head, const std::string& branch, std::string& error) {
    ksdispatch::MergeResult result;
    std::string why;
    // No tree to be had (two histories with nothing in common, say): git's
    // merge refuses as well, in its own words.
    if (head.empty() || !ksdispatch::workOutMerge(root_, head, branch, result, why)) return close({}, error);
    if (!close(std::vector<std::string>(result.writes.begin(), result.writes.end()), error)) return false;
    return readFiles(result.head, true, error);
}

bool CheckoutWrite::beforePaths(const std::vector<std::string>& paths, std::string& error) {
    std::vector<std::string> rels;
    for (const std::string& p : paths) {
        // As the door places them: an absolute path by where it lies.
        if (!p.empty() && p[0] == '/') {
            const ksws::RepositoryPlace place = ksws::repositoryOf(p);
            if (!place.key.empty()) rels.push_back(place.rel);
        } else {
            rels.push_back(p);
        }
    }
    return close(rels, error);
}

std::string CheckoutWrite::putBack() {
    const ksproc::Options o = options(kPutBackMs);
    std::string said;
    ksproc::Options cleanup = o;
    cleanup.cleanup = true;
    // git writes the index after the files: one it wrote goes back first.
    const ksproc::Result tree = git(root_, "write-tree", cleanup);
    if (!treeBefore_.empty() && (!succeeded(tree) || firstLine(tree.out) != treeBefore_)) {
        const ksproc::Result back = git(root_, "read-tree " + ksproc::quote(treeBefore_), cleanup);
        if (!succeeded(back))
            said = "its index could not be put back (" + failureText(back, "read-tree", kPutBackMs, false) +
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
        const ksproc::Result differ = git(root_, "diff-files --name-only -z --no-renames", cleanup);
        std::set<std::string> changed;
        for (const std::string& p : ksutil::split(differ.out, '\0'))
            if (!p.empty()) changed.insert(p);
        for (const std::string& p : copies) {
            struct stat st;
            const std::string file = ksutil::pathJoin(root_, p);
            if (changed.count(p) && ::lstat(file.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(file.c_str());
        }
    }
    std::vector<std::string> left;
    std::string why;
    if (!files_->putBack(left, why)) {
        left.assign(writes_.begin(), writes_.end());
    }
    // The index's record of the files put back, so that they show unchanged.
    git(root_, "update-index -q --refresh", cleanup);
    if (left.empty()) return said;
    // What stands where the run wrote, and how to undo it: files the last
    // commit has come back from it; those it has not were not there before.
    std::vector<std::string> restore, remove;
    for (const std::string& path : left) {
        const ksproc::Result has =
            git(root_, "cat-file -e " + ksproc::quote("HEAD:" + path), cleanup);
        (succeeded(has) ? restore : remove).push_back(path);
    }
    // Named one by one while they are few; past that, by how to find them.
    auto command = [](const char* start, const std::vector<std::string>& paths) {
        if (paths.size() > kConflictNamesShown) return std::string(start) + " <each of them>";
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

}  // namespace ksgit
