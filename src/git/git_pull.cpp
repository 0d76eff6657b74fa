// A pull made in git's own steps ("git pull --ff-only"): what it checks
// before it fetches, the fetch, the working tree brought along where the
// fetch moved the checkout's branch, and the fast-forward to the one branch
// the fetch marked for merging. Where git refuses, git's own pull runs, so
// the reason is git's in its own words.
#include "git.h"
#include "checkout_write.h"
#include "stale_lock.h"

#include "util.h"

#include <cctype>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ksgit {

namespace {

bool succeeded(const ksproc::Result& r) { return r.ok && r.exitCode == 0; }

// Most bytes of FETCH_HEAD read for what a fetch marked for merging: git
// writes those lines first, one per branch to merge.
constexpr size_t kFetchHeadReadBytes = size_t(64) << 10;

// The settings a pull reads, and what they are named in git config's
// canonical form (the section and the name in lower case).
const char* const kPullSettings =
    "^(remote\\..*\\.fetch|branch\\..*\\.rebase|pull\\.rebase|rebase\\.autostash|submodule\\.recurse)$";

// Runs that change nothing and end at once: what a pull reads.
constexpr uint32_t kReadMs = kBranchNameTimeoutMs;

bool isObjectId(const std::string& text) {
    return (text.size() == 40 || text.size() == 64) && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A value of git's boolean settings as git reads it: 1, 0, or -1 for a
// value that is none. A name given without "= value" is true.
int gitBool(const std::string& value, bool given) {
    if (!given) return 1;
    std::string lower;
    for (char c : value) lower += char(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "true" || lower == "yes" || lower == "on") return 1;
    if (lower.empty() || lower == "false" || lower == "no" || lower == "off") return 0;
    const size_t digits = lower[0] == '-' || lower[0] == '+' ? 1 : 0;
    if (digits < lower.size() && lower.find_first_not_of("0123456789", digits) == std::string::npos)
        return lower.find_first_not_of("0+-") == std::string::npos ? 0 : 1;
    return -1;
}

// Whether the fetch refspec writes the ref `branch` (refs/heads/...): its
// destination, completed as git completes a short one, names it or, with a
// "*", matches it.
bool writesRef(std::string spec, const std::string& branch) {
    if (!spec.empty() && spec[0] == '+') spec.erase(0, 1);
    if (spec.empty() || spec[0] == '^') return false;  // a negative refspec writes nothing
    const size_t colon = spec.find(':');
    if (colon == std::string::npos) return false;
    std::string dst = spec.substr(colon + 1);
    if (dst.empty()) return false;
    if (!ksutil::startsWith(dst, "refs/"))
        dst = ksutil::startsWith(dst, "heads/") || ksutil::startsWith(dst, "tags/") || ksutil::startsWith(dst, "remotes/")
                  ? "refs/" + dst
                  : "refs/heads/" + dst;
    const size_t star = dst.find('*');
    if (star == std::string::npos) return dst == branch;
    const std::string prefix = dst.substr(0, star), suffix = dst.substr(star + 1);
    return branch.size() >= prefix.size() + suffix.size() && ksutil::startsWith(branch, prefix) &&
           branch.compare(branch.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether git lists anything at all for args; -1 when it could not say.
int listsAnything(const std::string& root, const std::string& args) {
    ksproc::Options o;
    o.timeoutMs = kStatusTimeoutMs;
    o.out = {1, ksproc::OverCap::Stop};
    o.err = {kGitTextTail, ksproc::OverCap::KeepTail};
    const ksproc::Result r = git(root, args, std::move(o));
    if (!r.out.empty()) return 1;
    return succeeded(r) ? 0 : -1;
}

// Whether `git diff --quiet` finds a difference for args: 1, 0, -1 when
// it could not say.
int differs(const std::string& root, const std::string& args) {
    const ksproc::Result r = git(root, "diff --quiet --ignore-submodules " + args, kStatusTimeoutMs);
    if (!r.ok || r.timedOut) return -1;
    return r.exitCode == 0 ? 0 : r.exitCode == 1 ? 1 : -1;
}

// The one commit the last fetch marked in FETCH_HEAD for merging, as git's
// pull would merge it; "" when it marked none or several.
std::string fetchedForMerge(const std::string& root) {
    const ksproc::Result where = git(root, "rev-parse --git-path FETCH_HEAD", kReadMs);
    std::string file = succeeded(where) ? ksutil::trim(where.out) : std::string();
    if (file.empty()) return std::string();
    if (file[0] != '/') file = ksutil::pathJoin(root, file);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::string();
    std::string text(kFetchHeadReadBytes, '\0');
    size_t got = 0;
    struct stat st;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    while (regular && got < text.size()) {
        const ssize_t n = ::read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    ::close(fd);
    text.resize(got);
    // "<id> TAB <empty, or not-for-merge> TAB <what it is>" per line, the
    // lines to merge first.
    std::string merged;
    size_t lines = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t nl = text.find('\n', start);
        if (nl == std::string::npos) return std::string();  // cut short: there may be more
        const std::string line = text.substr(start, nl - start);
        start = nl + 1;
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || line.compare(tab, 2, "\t\t") != 0) break;  // not for merging: the rest neither
        merged = line.substr(0, tab);
        if (++lines > 1 || !isObjectId(merged)) return std::string();
    }
    return lines == 1 ? merged : std::string();
}

// git's own whole pull, for its refusal in its own words. It fetches again,
// and changes nothing where it refuses, so a shutdown ends it at once.
bool gitsOwnPull(const std::string& root, std::string& output, std::string& error) {
    const uint32_t limit = remoteTimeoutMs();
    ksproc::Result r;
    if (!kscheckout::gitsOwnPull(
            root, [&] { return git(root, "pull --ff-only", messageOptions(limit)); }, r,
            error))
        return false;
    output += r.out + r.err;
    if (succeeded(r)) return true;
    error = failureText(r, "pull", limit, false);
    return false;
}

// The options of a change a pull makes, named as git's pull names them.
ksproc::Options pullChange(uint32_t limit) {
    ksproc::Options o = changeOptions(limit);
    o.env["GIT_REFLOG_ACTION"] = kPullReflogAction;
    return o;
}

// The changes a pull makes besides its merge run without the user's hooks:
// git's pull makes them inside itself, where it runs none.
constexpr const char* kNoHooks = "-c core.hooksPath=/dev/null ";

// The branch HEAD names and its commit, read even while the program ends
// (`settle`).
HeadState headNow(const std::string& root, bool settle) {
    if (!settle) return readHead(root);
    ksproc::Options o;
    o.timeoutMs = kReadMs;
    o.cleanup = true;
    HeadState head;
    const ksproc::Result ref = git(root, "symbolic-ref -q HEAD", o);
    if (succeeded(ref)) head.ref = ksutil::trim(ref.out);
    const ksproc::Result commit = git(root, "rev-parse -q --verify HEAD^{commit}", o);
    if (succeeded(commit)) head.commit = ksutil::trim(commit.out);
    return head;
}

}  // namespace

PullSource pullStart(const std::string& root) {
    PullSource s;
    const HeadState head = readHead(root);
    s.branch = head.ref;
    s.orig = head.commit;

    const ksproc::Result settings = git(root, std::string("config -z --get-regexp ") + ksproc::quote(kPullSettings), kReadMs);
    // git's pull stops at a configuration it cannot read.
    if (!settings.ok || settings.timedOut || (settings.exitCode != 0 && settings.exitCode != 1)) s.refusesFirst = true;
    const std::string shortBranch = ksutil::startsWith(s.branch, "refs/heads/") ? s.branch.substr(11) : std::string();
    bool branchRebaseSet = false, pullRebaseSet = false, branchRebaseGiven = false, pullRebaseGiven = false;
    std::string branchRebase, pullRebase;
    int autostash = 0;
    for (const std::string& entry : ksutil::split(settings.out, '\0')) {
        if (entry.empty()) continue;
        const size_t nl = entry.find('\n');
        const std::string key = entry.substr(0, nl);
        const bool given = nl != std::string::npos;
        const std::string value = given ? entry.substr(nl + 1) : std::string();
        if (ksutil::startsWith(key, "remote.")) {
            if (!s.branch.empty() && writesRef(value, s.branch)) s.movesHead = true;
        } else if (!shortBranch.empty() && key == "branch." + shortBranch + ".rebase") {
            branchRebaseSet = true;
            branchRebaseGiven = given;
            branchRebase = value;
        } else if (key == "pull.rebase") {
            pullRebaseSet = true;
            pullRebaseGiven = given;
            pullRebase = value;
        } else if (key == "rebase.autostash") {
            autostash = gitBool(value, given);
        } else if (key == "submodule.recurse") {
            s.recurseSubmodules = gitBool(value, given) == 1;
        }
    }
    // git's pull reads rebase.autoStash whatever else is set, and stops at a
    // value that is no boolean.
    if (autostash < 0) s.refusesFirst = true;

    // What git's pull refuses before it fetches.
    if (listsAnything(root, "ls-files --unmerged") != 0) s.refusesFirst = true;
    const ksproc::Result mergeHead = git(root, "rev-parse --git-path MERGE_HEAD", kReadMs);
    std::string mergeHeadFile = succeeded(mergeHead) ? ksutil::trim(mergeHead.out) : std::string();
    if (mergeHeadFile.empty()) {
        s.refusesFirst = true;
    } else {
        if (mergeHeadFile[0] != '/') mergeHeadFile = ksutil::pathJoin(root, mergeHeadFile);
        struct stat st;
        if (::lstat(mergeHeadFile.c_str(), &st) == 0) s.refusesFirst = true;
    }
    // A rebase setting (the branch's own first): git's pull still only
    // fast-forwards, but first wants a clean checkout unless it stashes, and
    // tells its merge whether to stash.
    if (branchRebaseSet || pullRebaseSet) {
        const std::string& value = branchRebaseSet ? branchRebase : pullRebase;
        const int rebase = gitBool(value, branchRebaseSet ? branchRebaseGiven : pullRebaseGiven);
        const bool otherMode = value == "merges" || value == "m" || value == "interactive" || value == "i";
        if (rebase < 0 && !otherMode) s.refusesFirst = true;
        if (rebase == 1 || otherMode) {
            s.mergeOptions = autostash == 1 ? " --autostash" : " --no-autostash";
            if (s.orig.empty()) {
                if (listsAnything(root, "ls-files") != 0) s.refusesFirst = true;
            } else if (autostash != 1) {
                if (differs(root, "") != 0 || differs(root, "--cached HEAD") != 0) s.refusesFirst = true;
            }
        }
    }
    return s;
}

bool fetchForPull(const std::string& root, PullSource& source, std::string& output, std::string& error) {
    source.finished = false;
    source.headRefused = false;
    source.out.clear();
    source.err.clear();
    if (source.refusesFirst) {
        // It refuses before it fetches, in its own words.
        output.clear();
        if (!gitsOwnPull(root, output, error)) return false;
        source.finished = true;
        return true;
    }
    // The fetch git's own pull makes, which marks in FETCH_HEAD what its
    // merge takes. It only waits for the remote: a shutdown ends it at once.
    const uint32_t limit = remoteTimeoutMs();
    ksproc::Options options = messageOptions(limit);
    options.env["GIT_REFLOG_ACTION"] = kPullReflogAction;
    // Only a fetch that holds the repository may write a branch that is
    // checked out: without --update-head-ok git refuses before it writes
    // a ref, and the pull fetches again holding it (headRefused).
    const ksproc::Result r =
        git(root, source.movesHead ? "fetch --update-head-ok" : "fetch", std::move(options));
    source.out = r.out;
    source.err = r.err;
    if (succeeded(r)) return true;
    output = r.out + r.err;
    error = failureText(r, "pull", limit, false);
    if (!source.movesHead && !r.interrupted && !r.timedOut) {
        std::string lower;
        for (char c : r.err) lower += char(std::tolower(static_cast<unsigned char>(c)));
        source.headRefused = lower.find("refusing to fetch into") != std::string::npos;
    }
    // Ended after it had moved the checkout's branch (in what it does once
    // the refs are written): the working tree follows, even at shutdown.
    if (source.movesHead && !source.orig.empty()) {
        const HeadState now = headNow(root, true);
        std::string ignored;
        if (now.ref == source.branch && !now.commit.empty() && now.commit != source.orig)
            kscheckout::bringAlong(root, source.branch, source.orig, now.commit, true, output, ignored);
    }
    return false;
}

bool pullHeadUnmoved(const std::string& root, const PullSource& source) {
    const ksproc::Result ref = git(root, "symbolic-ref -q HEAD", kBranchNameTimeoutMs);
    return (succeeded(ref) ? ksutil::trim(ref.out) : std::string()) == source.branch;
}

bool pullFetched(const std::string& root, const PullSource& source, std::string& output, std::string& note,
                 std::string& error) {
    // Read even while the program ends: a fetch that moved the branch is
    // followed by its working tree then too.
    HeadState head = headNow(root, true);
    if (ksproc::terminating() && (head.ref.empty() || head.commit.empty())) {
        error = ksproc::kShuttingDownError;
        return false;
    }
    if (head.ref != source.branch) {
        error = kPullHeadMoved;
        return false;
    }
    output = source.out + source.err;
    // The fetch held the repository, so the branch moved only by it: read
    // from the branch itself, before and after.
    if (source.movesHead && !source.orig.empty() && !head.commit.empty() && head.commit != source.orig) {
        output += "warning: fetch updated the current branch head.\nfast-forwarding your working tree from\ncommit " +
                  source.orig + ".\n";
        if (!kscheckout::bringAlong(root, source.branch, source.orig, head.commit, true, output, error)) return false;
        if (ksproc::terminating()) {
            error = std::string(ksproc::kShuttingDownError) + ": the fetch moved the branch to " + head.commit +
                    ", and its working tree was brought along; pull again to finish";
            return false;
        }
    }
    if (ksproc::terminating()) {
        error = ksproc::kShuttingDownError;
        return false;
    }
    const std::string merged = fetchedForMerge(root);
    // Nothing to merge (no branch, no upstream, a branch the remote no
    // longer has) or several: git's own pull refuses in its own words.
    if (merged.empty()) return gitsOwnPull(root, output, error);
    const uint32_t limit = changeTimeoutMs(kMergeTimeoutMs);
    if (source.movesHead && source.orig.empty() && !head.commit.empty()) {
        // The fetch made the branch HEAD names, which had no commit: git's
        // pull checks out what it merges into nothing.
        const ksproc::Result unmade =
            git(root, std::string(kNoHooks) + "update-ref -d " + ksproc::quote(source.branch) + " " + head.commit,
                pullChange(limit));
        if (!succeeded(unmade)) {
            error = failureText(unmade, "update-ref", limit, false);
            return false;
        }
        head = readHead(root);
    }
    // What git's pull does with what it fetched, under the same name in the
    // reflog; the one step that must not be cut: through the module for
    // writes into a checkout, as every write of the checkout is.
    return kscheckout::forward(root, head.commit, merged, source.mergeOptions, source.recurseSubmodules, output, note,
                               error);
}

}  // namespace ksgit
