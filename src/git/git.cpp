#include "git.h"

#include "checkout_write.h"
#include "steps.h"
#include "util.h"

#include <algorithm>
#include <atomic>
#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace ksgit {

// ===================================================== runner and discovery

namespace {

// Optional locks off so a status never fights the user's own git; quotepath
// off so names come out as bytes. Output in one form whatever the user's
// configuration (set on the command line, these come after every file and
// GIT_CONFIG_COUNT): no colour, which each command's own colour.* setting
// would turn on past color.ui, and git's a/ and b/ prefixes on patches.
const char* const kPrefix =
    "git --no-optional-locks -c core.quotepath=false -c credential.interactive=never"
    " -c color.ui=never -c color.diff=never -c color.status=never -c color.branch=never"
    " -c color.showBranch=never -c color.grep=never -c color.interactive=never -c color.remote=never"
    " -c color.push=never -c color.transport=never -c color.advice=never"
    " -c diff.noprefix=false -c diff.mnemonicPrefix=false ";

// The commands that print patches and would run the user's external diff
// program (diff.external, which no setting on the command line can clear)
// or text conversion in place of git's own diff of the files' own text.
const char* const kPatchCommands[] = {"diff", "show", "log"};

// args with --no-ext-diff --no-textconv after the command when it prints
// patches. Settings may come first ("-c name=value ").
std::string fixedPatchForm(const std::string& args) {
    size_t at = 0;
    while (args.compare(at, 3, "-c ") == 0) {
        const size_t next = args.find(' ', at + 3);
        if (next == std::string::npos) return args;
        at = next + 1;
    }
    const size_t end = args.find(' ', at);
    const std::string command = args.substr(at, end == std::string::npos ? std::string::npos : end - at);
    for (const char* patchCommand : kPatchCommands) {
        if (command == patchCommand)
            return args.substr(0, at) + command + " --no-ext-diff --no-textconv" +
                   (end == std::string::npos ? std::string() : args.substr(end));
    }
    return args;
}

}  // namespace

ksproc::Result git(const std::string& root, const std::string& args, uint32_t timeoutMs) {
    return git(root, args, timeoutMs, std::string());
}

ksproc::Result git(const std::string& root, const std::string& args, uint32_t timeoutMs,
                   const std::string& input) {
    ksproc::Options o;
    o.input = input;
    o.timeoutMs = timeoutMs;
    o.out = {kGitOutputCap, ksproc::OverCap::Stop};
    o.err = {kGitTextTail, ksproc::OverCap::KeepTail};
    return git(root, args, std::move(o));
}

ksproc::Options messageOptions(uint32_t timeoutMs, const std::string& input) {
    ksproc::Options o;
    o.input = input;
    o.timeoutMs = timeoutMs;
    o.out = o.err = {kGitTextTail, ksproc::OverCap::KeepTail};
    return o;
}

ksproc::Options changeOptions(uint32_t timeoutMs, const std::string& input) {
    ksproc::Options o = messageOptions(timeoutMs, input);
    o.finishAtShutdown = true;
    return o;
}

std::string literalPath(const std::string& path) {
    return ksproc::quote(path.empty() ? path : ":(literal)" + path);
}

std::string saveTempExclusion() {
    return ksproc::quote(":(exclude,glob)**/" + ksutil::saveTempGlob());
}

void addNoPromptEnvironment(std::map<std::string, std::string>& env) {
    // git 2.39 does not know credential.interactive.
    env["GIT_TERMINAL_PROMPT"] = "0";
    // Set but empty, GIT_ASKPASS stops git from falling back to core.askPass
    // and SSH_ASKPASS, which desktop sessions set; an empty SSH_ASKPASS and
    // SSH_ASKPASS_REQUIRE keep ssh from starting one either.
    env["GIT_ASKPASS"] = "";
    env["SSH_ASKPASS"] = "";
    env["SSH_ASKPASS_REQUIRE"] = "never";
    env["GCM_INTERACTIVE"] = "never";
}

const char* const kRepositoryVariables[] = {
    "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE",
    // GIT_LITERAL_PATHSPECS would turn off the magic that keeps paths
    // literal and save temporaries out; the others read a path as a
    // pattern, or as any name that differs only in case.
    "GIT_LITERAL_PATHSPECS", "GIT_GLOB_PATHSPECS", "GIT_NOGLOB_PATHSPECS", "GIT_ICASE_PATHSPECS",
    nullptr,
};

void addGitEnvironment(ksproc::Options& options) {
    addNoPromptEnvironment(options.env);
    // git's messages in English, whatever the user's language: the program
    // reads them (a merge's CONFLICT lines, a refusal and the files it
    // names), and its replies are English anyway. C.UTF-8 keeps names and
    // messages in UTF-8; LANGUAGE would still pick a translation under it.
    options.env["LC_ALL"] = "C.UTF-8";
    if (!options.env.count("LANGUAGE")) options.unset.insert("LANGUAGE");
    // Only the inherited ones: a value the caller sets itself (a diff's
    // private index) is ours and stays.
    for (const char* const* name = kRepositoryVariables; *name; ++name) {
        if (!options.env.count(*name)) options.unset.insert(*name);
    }
}

ksproc::Result git(const std::string& root, const std::string& args, ksproc::Options options) {
    options.cwd = root;
    addGitEnvironment(options);
    return ksproc::run(kPrefix + fixedPatchForm(args), options);
}

namespace {

std::atomic<uint32_t> g_remoteTimeoutMs{kRemoteTimeoutMs};
std::atomic<uint32_t> g_changeTimeoutMs{0};  // 0: each command's own

}  // namespace

uint32_t remoteTimeoutMs() { return g_remoteTimeoutMs.load(); }

void setRemoteTimeoutMs(uint32_t ms) { g_remoteTimeoutMs = ms; }

uint32_t changeTimeoutMs(uint32_t ownMs) {
    const uint32_t set = g_changeTimeoutMs.load();
    return set ? set : ownMs;
}

void setChangeTimeoutMs(uint32_t ms) { g_changeTimeoutMs = ms; }

bool available() {
    static const bool answer = [] {
        ksproc::Options o;
        o.timeoutMs = kVersionTimeoutMs;
        ksproc::Result r = ksproc::run("git --version", o);
        return r.ok && r.exitCode == 0;
    }();
    return answer;
}

std::string discoverRoot(const std::string& folder) {
    std::string dir = ksutil::canonical(folder);
    // A folder named with a backslash is that folder; only one that names
    // nothing as given is read as written the Windows way.
    struct stat given;
    if (!dir.empty() && ::stat(dir.c_str(), &given) != 0) dir = ksutil::canonical(ksutil::toPosixPath(folder));
    if (dir.empty()) return "";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    for (;;) {
        std::string probe = dir == "/" ? "/.git" : dir + "/.git";
        struct stat st;
        if (::stat(probe.c_str(), &st) == 0) return dir;
        if (dir == "/") return "";
        std::string parent = ksutil::dirName(dir);
        if (parent.empty() || parent == dir) return "";
        dir = parent;
    }
}

bool isHash(const std::string& text) {
    if (text.size() < 7 || text.size() > 40) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(std::move(line));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

void RecordReader::feed(const char* data, size_t size) {
    const char* const end = data + size;
    while (data < end) {
        const char* sep = static_cast<const char*>(std::memchr(data, separator_, size_t(end - data)));
        const char* stop = sep ? sep : end;
        if (!cut_) {
            const size_t room = max_ - pending_.size();
            const size_t length = size_t(stop - data);
            if (sep && pending_.empty() && length <= max_) {
                // The common case: a whole record inside this piece, handed
                // over where it lies.
                onRecord_(std::string_view(data, length), false);
                data = sep + 1;
                continue;
            }
            pending_.append(data, std::min(length, room));
            cut_ = length > room;
        }
        if (!sep) return;
        onRecord_(pending_, cut_);
        pending_.clear();
        cut_ = false;
        data = sep + 1;
    }
}

void RecordReader::finish() {
    if (!pending_.empty()) onRecord_(pending_, cut_);
    pending_.clear();
    cut_ = false;
}

ksproc::Options RecordReader::feeding(uint32_t timeoutMs, size_t cap) {
    ksproc::Options o;
    o.timeoutMs = timeoutMs;
    o.out = {cap, ksproc::OverCap::Stop};
    o.onOut = [this](const char* data, size_t size) {
        feed(data, size);
        return true;
    };
    return o;
}

int64_t toNumber(const std::string& text) {
    int64_t value = 0;
    bool negative = false;
    return ksutil::readLeadingInteger(text, value, negative) == ksutil::LeadingInteger::Read ? value : 0;
}

// ===================================================== write operations

namespace {

bool succeeded(const ksproc::Result& r) { return r.ok && r.exitCode == 0; }

}  // namespace

HeadState readHead(const std::string& root) {
    HeadState head;
    const ksproc::Result ref = git(root, "symbolic-ref -q HEAD", kBranchNameTimeoutMs);
    if (succeeded(ref)) head.ref = ksutil::trim(ref.out);
    head.commit = commitOf(root, "HEAD");
    return head;
}

std::string hookStopped(const std::string& hook, uint32_t timeoutMs) {
    return (hook.empty() ? std::string("a hook") : "the " + hook + " hook") + " was stopped after " +
           std::to_string((timeoutMs + 999) / 1000) + " s";
}

namespace {

// Of the hooks git may run once a change is made, the one the repository
// has ("" when it has none of them or several, so that any may have been
// the one running).
std::string onlyHookOf(const std::string& root, const std::vector<const char*>& hooks) {
    // The hooks folder as git finds it, core.hooksPath included.
    const ksproc::Result where = git(root, "rev-parse --git-path hooks", kBranchNameTimeoutMs);
    if (!succeeded(where)) return std::string();
    std::string folder = ksutil::trim(where.out);
    if (folder.empty()) return std::string();
    if (folder[0] != '/') folder = ksutil::pathJoin(root, folder);
    std::string found;
    for (const char* hook : hooks) {
        const std::string file = folder + "/" + hook;
        struct stat st;
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(file.c_str(), X_OK) != 0) continue;
        if (!found.empty()) return std::string();
        found = hook;
    }
    return found;
}

std::vector<std::string> parentsOf(const std::string& root, const std::string& commit) {
    if (commit.empty()) return {};
    const ksproc::Result r = git(root, "rev-list --parents -n 1 " + ksproc::quote(commit), kBranchNameTimeoutMs);
    std::vector<std::string> ids = ksutil::split(ksutil::trim(r.out), ' ');
    if (!succeeded(r) || ids.empty()) return {};
    ids.erase(ids.begin());
    return ids;
}

}  // namespace

bool mergeMade(const std::string& root, const HeadState& before, const std::string& merged) {
    const HeadState after = readHead(root);
    if (after.ref != before.ref || after.commit.empty() || after.commit == before.commit) return false;
    return succeeded(git(root, "merge-base --is-ancestor " + ksproc::quote(merged) + " " + after.commit,
                         kBranchNameTimeoutMs));
}

std::string commitOf(const std::string& root, const std::string& revision) {
    const ksproc::Result r =
        git(root, "rev-parse -q --verify " + ksproc::quote(revision + "^{commit}"), kBranchNameTimeoutMs);
    return succeeded(r) ? ksutil::trim(r.out) : std::string();
}

std::string pathRefusal(const std::string& path) {
    // An absolute path keeps its leading "/" (the file system's own root);
    // every segment after it must name one entry.
    const size_t start = !path.empty() && path[0] == '/' ? 1 : 0;
    if (start == 0 && path.empty()) return std::string();
    size_t from = start;
    for (;;) {
        const size_t slash = path.find('/', from);
        const std::string segment = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        if (segment.empty() || segment == "." || segment == "..")
            return std::string(kBadPathSegment) + ksutil::validUtf8(path);
        if (slash == std::string::npos) return std::string();
        from = slash + 1;
    }
}

std::string nameRefusal(const std::string& root, const std::string& path) {
    const std::string top = ksutil::canonical(root);
    if (top.empty() || path.empty()) return std::string();
    const std::string file = ksutil::canonical(path[0] == '/' ? path : ksutil::pathJoin(top, path));
    if (!ksutil::startsWith(file, top == "/" ? top : top + "/")) return std::string();  // git refuses it
    const std::string shadowed = ksutil::nameNotUtf8On(top, file);
    if (shadowed.empty()) return std::string();
    return ksutil::nameNotUtf8Refusal(shadowed.substr(top == "/" ? 1 : top.size() + 1));
}

bool runPaths(const std::string& root, const std::string& command, const std::vector<std::string>& paths,
              std::string& error, const std::string& after) {
    if (paths.empty()) {
        error = "no paths given";
        return false;
    }
    // git folds "d/.." to "d/" and then to the whole folder or repository
    // before any literal reading, so such a path is refused before git runs.
    for (const std::string& p : paths) {
        error = pathRefusal(p);
        if (error.empty()) error = nameRefusal(root, p);
        if (!error.empty()) return false;
    }
    std::string args = command;
    for (const auto& p : paths) args += " " + literalPath(p);
    if (!after.empty()) args += " " + after;
    ksproc::Result r = git(root, args, changeOptions(kPathsTimeoutMs));
    if (succeeded(r)) return true;
    error = failureText(r, args, kPathsTimeoutMs, false);
    return false;
}

bool stage(const std::string& root, const std::vector<std::string>& paths, std::string& note, std::string& error) {
    return kscheckout::runHeld(
        root,
        [&](std::string& why) {
            // A folder's walk passes save temporaries by.
            return runPaths(root, "add --", paths, why, saveTempExclusion());
        },
        note, error);
}

bool unstage(const std::string& root, const std::vector<std::string>& paths, std::string& note, std::string& error) {
    return kscheckout::runHeld(
        root,
        [&](std::string& why) {
            if (runPaths(root, "restore --staged --", paths, why)) return true;
            // Before the first commit there is no HEAD to restore from (and
            // restore changed nothing): the path leaves the index and stays
            // on disk, forced past git's check that the staged text differs
            // from both the file and HEAD, a text only the index held, which
            // restore drops just the same. A folder takes every file below
            // it, as restore does.
            if (!unbornHead(root)) return false;
            return runPaths(root, "rm --cached -r -q -f --", paths, why);
        },
        note, error);
}

namespace {
bool discardNow(const std::string& root, const std::vector<std::string>& paths, std::string& note,
                std::string& error);
}  // namespace

bool discard(const std::string& root, const std::vector<std::string>& paths, std::string& note, std::string& error) {
    for (const std::string& p : paths) {
        error = pathRefusal(p);
        if (error.empty()) error = nameRefusal(root, p);
        if (!error.empty()) return false;
    }
    return kscheckout::discardPaths(
        root, paths, [&](std::string& why) { return discardNow(root, paths, note, why); }, note, error);
}

namespace {

// The discard itself, behind the door the module closed.
bool discardNow(const std::string& root, const std::vector<std::string>& paths, std::string& note,
                std::string& error) {
    if (runPaths(root, "checkout --", paths, error)) return true;
    if (paths.empty() || error.find("index") == std::string::npos) return false;
    // git writes the files, then its index: one that could not write its
    // index (a full disk) has discarded all the same. Which files still
    // differ from the index tells, each by its text as git stores it: git's
    // own diff would try to write the index again.
    std::string args = "ls-files -s -z --";
    for (const std::string& p : paths) args += " " + literalPath(p);
    const ksproc::Result listed = git(root, args, kStatusTimeoutMs);
    if (!succeeded(listed)) return false;
    std::vector<std::string> kept, names, ids;
    std::string input;
    for (const std::string& record : ksutil::split(listed.out, '\0')) {
        const size_t tab = record.find('\t');
        const std::vector<std::string> fields = ksutil::split(record.substr(0, tab == std::string::npos ? 0 : tab), ' ');
        if (tab == std::string::npos || fields.size() != 3) continue;
        const std::string name = record.substr(tab + 1);
        struct stat st;
        if (fields[0] == "160000") continue;  // a submodule: not a file of this checkout
        if (fields[0] == "120000" || ::lstat(ksutil::pathJoin(root, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            name.find('\n') != std::string::npos) {
            kept.push_back(name);  // not told apart here: counted as not discarded
            continue;
        }
        names.push_back(name);
        ids.push_back(fields[1]);
        input += name + "\n";
    }
    if (!names.empty()) {
        ksproc::Options o = messageOptions(kStatusTimeoutMs, input);
        o.out = {kGitOutputCap, ksproc::OverCap::Stop};
        const ksproc::Result hashed = git(root, "hash-object --stdin-paths", o);
        const std::vector<std::string> now = splitLines(hashed.out);
        if (!succeeded(hashed) || now.size() != names.size()) return false;
        for (size_t i = 0; i < names.size(); ++i)
            if (now[i] != ids[i]) kept.push_back(names[i]);
    }
    if (kept.empty()) {
        note += std::string(note.empty() ? "" : "\n") + "discarded, but git could not record it in its index: " + error;
        error.clear();
        return true;
    }
    error += "\nNot discarded: " + kscheckout::someNames(kept) + " still differ from the index.";
    return false;
}

}  // namespace

bool unbornHead(const std::string& root) {
    // HEAD names a branch that has no commit yet.
    const ksproc::Result ref = git(root, "symbolic-ref -q HEAD", kBranchNameTimeoutMs);
    if (!succeeded(ref)) return false;
    const ksproc::Result commit =
        git(root, "rev-parse -q --verify " + ksproc::quote(ksutil::trim(ref.out) + "^{commit}"), kBranchNameTimeoutMs);
    return commit.ok && !commit.timedOut && commit.exitCode == 1;
}

bool unmergedPaths(const std::string& root, std::vector<std::string>& paths, std::string& error) {
    paths.clear();
    // Reads the index alone: "<mode> <object> <stage>\t<path>" per entry,
    // a path's stages one after another.
    const std::string args = "ls-files --unmerged -z";
    ksproc::Result r = git(root, args, kStatusTimeoutMs);
    if (!succeeded(r)) {
        error = failureText(r, args, kStatusTimeoutMs, false);
        return false;
    }
    for (const std::string& entry : ksutil::split(r.out, '\0')) {
        const size_t tab = entry.find('\t');
        if (tab == std::string::npos) continue;
        const std::string path = entry.substr(tab + 1);
        if (!path.empty() && (paths.empty() || paths.back() != path)) paths.push_back(path);
    }
    return true;
}

std::string conflictRefusal(const std::vector<std::string>& paths) {
    std::string names;
    const size_t shown = std::min(paths.size(), kConflictNamesShown);
    for (size_t i = 0; i < shown; ++i) names += (i ? ", " : "") + ksutil::validUtf8(paths[i]);
    if (paths.size() > shown) names += " and " + std::to_string(paths.size() - shown) + " more";
    return "resolve the conflicts in " + names + " first";
}

namespace {
bool commitNow(const std::string& root, const std::string& message, bool amend, bool stageAll,
               std::string& output, std::string& note, std::string& error);
}  // namespace

bool commit(const std::string& root, const std::string& message, bool amend, bool stageAll,
            std::string& output, std::string& note, std::string& error) {
    if (message.empty() && !amend) {
        error = "a commit message is required";
        return false;
    }
    // Its hooks (a formatter's pre-commit, a post-commit) and filters may
    // write any file of the checkout: held as every write is.
    return kscheckout::runHeld(
        root, [&](std::string& why) { return commitNow(root, message, amend, stageAll, output, note, why); }, note,
        error);
}

namespace {

bool commitNow(const std::string& root, const std::string& message, bool amend, bool stageAll,
               std::string& output, std::string& note, std::string& error) {
    if (stageAll) {
        const std::string args = "add --all -- . " + saveTempExclusion();
        ksproc::Result r = git(root, args, changeOptions(kStageAllTimeoutMs));
        if (!succeeded(r)) {
            error = r.timedOut || r.interrupted ? failureText(r, "add", kStageAllTimeoutMs, false)
                                                : messageText(r.err, r.errCut);
            return false;
        }
    }
    // The message goes on standard input: no file inside .git (which is a
    // file in linked worktrees and submodules) and nothing shared between
    // two commits running at once. An empty message (an amend) reads as
    // empty from /dev/null, and git decides.
    std::string args = "commit --file=-";
    if (amend) args += " --amend";
    const uint32_t limit = changeTimeoutMs(kCommitTimeoutMs);
    const HeadState before = readHead(root);
    // The tree the commit is to have, so that a commit stopped at its limit
    // counts as made only when HEAD holds it: a hook before the commit may
    // move HEAD itself. Its objects are those the commit writes anyway.
    const ksproc::Result staged = git(root, "write-tree", kBranchNameTimeoutMs);
    const std::string stagedTree = succeeded(staged) ? ksutil::trim(staged.out) : std::string();
    ksproc::Result r = git(root, args, changeOptions(limit, message));
    output = r.out + r.err;
    if (succeeded(r)) return true;
    if (r.timedOut && !stagedTree.empty()) {
        // Made when HEAD's branch now holds a new commit of the staged tree
        // on the old HEAD (an amend: on the old HEAD's parents).
        const HeadState after = readHead(root);
        if (after.ref == before.ref && !after.commit.empty() && after.commit != before.commit) {
            const std::vector<std::string> parents = parentsOf(root, after.commit);
            const ksproc::Result tree =
                git(root, "rev-parse -q --verify " + ksproc::quote(after.commit + "^{tree}"), kBranchNameTimeoutMs);
            const bool made = (amend ? parents == parentsOf(root, before.commit)
                                     : before.commit.empty() ? parents.empty()
                                                             : !parents.empty() && parents.front() == before.commit) &&
                              succeeded(tree) && ksutil::trim(tree.out) == stagedTree;
            if (made) {
                const ksproc::Result id = git(root, "rev-parse --short " + after.commit, kBranchNameTimeoutMs);
                // git's hooks after the commit: the ref update's, post-commit,
                // then an amend's post-rewrite.
                std::vector<const char*> hooks = {"reference-transaction", "post-commit"};
                if (amend) hooks.push_back("post-rewrite");
                note += std::string(note.empty() ? "" : "\n") + "committed as " + (succeeded(id) ? ksutil::trim(id.out) : after.commit) + "; " +
                       hookStopped(onlyHookOf(root, hooks), limit);
                return true;
            }
        }
    }
    error = failureText(r, args, limit, true);
    return false;
}

bool runRemote(const std::string& root, const std::string& args, uint32_t timeoutMs, std::string& output,
               std::string& error) {
    ksproc::Result r = git(root, args, messageOptions(timeoutMs));
    output = r.out + r.err;
    if (succeeded(r)) return true;
    error = failureText(r, args, timeoutMs, false);
    return false;
}

}  // namespace

bool push(const std::string& root, bool setUpstream, std::string& output, std::string& error) {
    std::string args = "push";
    if (setUpstream) {
        ksproc::Result b = git(root, "rev-parse --abbrev-ref HEAD", kBranchNameTimeoutMs);
        if (succeeded(b)) args += " --set-upstream origin " + ksproc::quote(ksutil::trim(b.out));
    }
    return runRemote(root, args, remoteTimeoutMs(), output, error);
}

bool fetch(const std::string& root, std::string& output, std::string& error) {
    return runRemote(root, "fetch --all --prune", remoteTimeoutMs(), output, error);
}

bool mergeInProgress(const std::string& root) {
    const ksproc::Result where = git(root, "rev-parse --git-path MERGE_HEAD", kBranchNameTimeoutMs);
    std::string file = succeeded(where) ? firstLine(where.out) : std::string();
    if (file.empty()) return true;  // cannot tell: left as it is
    if (file[0] != '/') file = ksutil::pathJoin(root, file);
    struct stat st;
    return ::lstat(file.c_str(), &st) == 0;
}

bool checkout(const std::string& root, const std::string& branch, bool create, std::string& output,
              std::string& note, std::string& error) {
    // A leading "-" would be read as an option.
    if (looksLikeOption(branch)) {
        error = kBadBranch;
        return false;
    }
    return kscheckout::switchBranch(root, branch, create, output, note, error);
}

bool merge(const std::string& root, const std::string& branch, std::string& output, std::string& note,
           std::string& error) {
    if (looksLikeOption(branch)) {
        error = kBadBranch;
        return false;
    }
    return kscheckout::mergeBranch(root, branch, output, note, error);
}

}  // namespace ksgit
