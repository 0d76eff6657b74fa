// Diffs, file versions and branches: the change waiting to be committed, a
// file at a revision, the branch names and the commits not yet pushed.
#include "git.h"

#include "util.h"

#include <utility>

namespace ksgit {

namespace {

bool succeeded(const ksproc::Result& r) { return r.ok && r.exitCode == 0; }

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The id of the empty tree in this repository's object format when HEAD is
// a branch without commits yet (a new repository, an orphan branch); ""
// otherwise, a broken HEAD included.
std::string emptyTreeIfUnborn(const std::string& root) {
    ksproc::Result head = git(root, "log -1 --format=%H", kDiffTimeoutMs);
    if (succeeded(head) || !contains(head.err, "does not have any commits yet")) return "";
    ksproc::Result r = git(root, "hash-object -t tree /dev/null", kDiffTimeoutMs);
    return succeeded(r) ? ksutil::trim(r.out) : std::string();
}

}  // namespace

bool looksLikeOption(const std::string& text) { return !text.empty() && text[0] == '-'; }

bool pendingDiff(const std::string& root, bool everything, size_t limit, std::string& diff, std::string& error) {
    // What is read stops at the limit: git is stopped there, and what it
    // printed up to then is the (cut) diff.
    ksproc::Options o;
    o.timeoutMs = kDiffTimeoutMs;
    o.out = {limit, ksproc::OverCap::Stop};
    auto read = [&](const std::string& args) {
        ksproc::Result r = git(root, args, o);
        if (r.stoppedAtCap) r.exitCode = 0;
        return r;
    };
    const std::string command = "diff --no-color --no-ext-diff ";
    ksproc::Result r = read(command + (everything ? "HEAD" : "--cached"));
    if (!succeeded(r) && everything) {
        // Before the first commit there is no HEAD to compare with: the
        // whole tracked tree is new, which is a diff against the empty tree.
        std::string empty = emptyTreeIfUnborn(root);
        if (!empty.empty()) r = read(command + ksproc::quote(empty) + " --");
    }
    if (!succeeded(r)) {
        error = r.timedOut || r.interrupted ? failureText(r, "diff", kDiffTimeoutMs, false) : errText(r);
        if (error.empty()) error = "git diff failed";
        return false;
    }
    diff = r.out;
    if (!everything || diff.size() >= limit) return true;

    o.timeoutMs = kNewFilesTimeoutMs;
    o.out.bytes = limit - diff.size();
    ksproc::Result fresh = read("ls-files --others --exclude-standard -- . " + saveTempExclusion());
    if (succeeded(fresh) && !ksutil::trim(fresh.out).empty()) {
        diff += "\n# New files, not shown above:\n";
        for (const std::string& line : splitLines(fresh.out)) diff += "#   " + line + "\n";
    }
    return true;
}

bool showFile(const std::string& root, const std::string& revision, const std::string& path,
              std::string& content, std::string& error) {
    if (looksLikeOption(revision)) {
        error = kBadRevision;
        return false;
    }
    ksproc::Options o;
    o.timeoutMs = kShowTimeoutMs;
    o.out = {kDiffFileMaxBytes, ksproc::OverCap::Stop};
    const std::string object = ksproc::quote(revision + ":" + path);
    // "--" ends the revisions: without it git also looks for a file of that
    // name, which fails for a long path ("failed to stat").
    ksproc::Result r = git(root, "show " + object + " --", std::move(o));
    if (r.outCut) {
        error = kTooLargeToCompare;
        return false;
    }
    if (succeeded(r)) {
        content = r.out;
        return true;
    }
    // After "--" every failure reads "bad revision": cat-file, which looks
    // for no file, says which side is missing.
    if (!r.timedOut && !r.interrupted) {
        ksproc::Result why = git(root, "cat-file -e " + object, kShowTimeoutMs);
        if (!succeeded(why) && !ksutil::trim(why.err).empty()) r.err = why.err;
    }
    // A path the revision lacks, or a revision that is not there: that side
    // is empty. HEAD of a repository without commits is such a revision.
    if (contains(r.err, "does not exist") || contains(r.err, "exists on disk, but not in") ||
        contains(r.err, "unknown revision") || contains(r.err, "Not a valid object name") ||
        (revision == "HEAD" && contains(r.err, "invalid object name 'HEAD'"))) {
        content.clear();
        return true;
    }
    error = ksutil::trim(r.err);
    return false;
}

std::vector<std::string> branches(const std::string& root, bool all) {
    // Each name is followed by a TAB and the target of a symbolic ref, so
    // that a remote's HEAD pointer (listed as origin/HEAD) is left out like
    // any other alias. The format is quoted: its parentheses are shell
    // syntax.
    std::string args = all ? "branch --all --format=" : "branch --format=";
    ksproc::Result r = git(root, args + ksproc::quote("%(refname:short)%09%(symref)"), kBranchesTimeoutMs);
    std::vector<std::string> names;
    if (!succeeded(r)) return names;
    for (const std::string& line : splitLines(r.out)) {
        size_t tab = line.find('\t');
        if (tab != std::string::npos && !ksutil::trim(line.substr(tab + 1)).empty()) continue;
        std::string name = ksutil::trim(line.substr(0, tab));
        if (name.empty() || contains(name, "HEAD ->")) continue;
        names.push_back(name);
    }
    return names;
}

bool unpushed(const std::string& root, std::vector<std::string>& hashes) {
    hashes.clear();
    ksproc::Result r = git(root, "rev-list @{upstream}..HEAD --", kUnpushedTimeoutMs);
    if (!succeeded(r)) return false;
    for (const std::string& line : splitLines(r.out)) hashes.push_back(ksutil::trim(line));
    return true;
}

}  // namespace ksgit
