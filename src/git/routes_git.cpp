// Routes of the git layer: the status of every repository behind the roots,
// the actions that change a repository or its remotes, file versions for
// the diff views, the branch list, the history, and the commit message and
// review that Claude writes from the pending change.
#include "routes.h"

#include "app.h"
#include "claude_run.h"
#include "git.h"
#include "json.h"
#include "net.h"
#include "repo_lock.h"
#include "request.h"
#include "util.h"

#include <algorithm>
#include <climits>
#include <future>
#include <memory>
#include <system_error>

namespace {

using ksjson::Json;
using ksnet::Request;
using ksnet::Response;

// ---- /api/git/status ----------------------------------------------------

ksgit::Status statusOf(const std::string& root, bool stats) {
    ksgit::Status st = ksgit::status(root);
    if (stats) ksgit::addLineCounts(root, st);
    return st;
}

bool gitStatus(App& app, const Request& req, Response& res) {
    const std::string filter = req.param("repo");
    const bool stats = req.param("stats") == "1";
    std::vector<RepoEntry> selected;
    for (const RepoEntry& e : app.repoList())
        if (filter.empty() || e.name == filter) selected.push_back(e);

    // One worker per repository, all started before the first is awaited.
    std::vector<std::future<ksgit::Status>> workers;
    for (const RepoEntry& e : selected) {
        try {
            workers.push_back(std::async(std::launch::async, statusOf, e.repoRoot, stats));
        } catch (const std::system_error&) {
            // No thread to be had: this one is read when its turn comes.
            workers.emplace_back();
        }
    }
    Json repos = Json::array();
    for (size_t i = 0; i < selected.size(); ++i) {
        ksgit::Status st = workers[i].valid() ? workers[i].get() : statusOf(selected[i].repoRoot, stats);
        Json item = ksgit::statusJson(st);
        item.set("name", selected[i].name);
        repos.push(std::move(item));
    }
    Json out = Json::object();
    out.set("gitAvailable", ksgit::available());
    out.set("repos", std::move(repos));
    return respondOk(res, std::move(out));
}

// ---- the actions ---------------------------------------------------------

enum class Action { Stage, Unstage, Discard, Commit, Push, Pull, Fetch, Checkout, Merge };

const char* actionName(Action a) {
    switch (a) {
        case Action::Stage: return "stage";
        case Action::Unstage: return "unstage";
        case Action::Discard: return "discard";
        case Action::Commit: return "commit";
        case Action::Push: return "push";
        case Action::Pull: return "pull";
        case Action::Fetch: return "fetch";
        case Action::Checkout: return "checkout";
        case Action::Merge: return "merge";
    }
    return "";
}

// How many times a pull fetches when the branch is switched during its fetch.
constexpr int kPullRounds = 3;

// Runs the action; on failure false with the reply's status and error text
// ("" for the action's name + " failed"). note: what the reply adds to a
// success (a hook stopped after the change was made).
template <Action A>
bool runAction(const std::string& root, const Json& body, std::string& output, std::string& note, std::string& error,
               int& code) {
    code = 400;
    if (A == Action::Stage || A == Action::Unstage || A == Action::Discard) {
        // Refused before waiting for the repository.
        for (const std::string& path : textItems(body, "paths")) {
            error = ksgit::pathRefusal(path);
            if (!error.empty()) return false;
        }
    }
    std::unique_ptr<ksgit::RepoWriteLock> writer;
    auto hold = [&] {
        writer.reset(new ksgit::RepoWriteLock(root));
        if (writer->locked()) return true;
        code = 409;
        error = writer->refusal();
        return false;
    };
    // Push and fetch change neither the index nor the files (a fetch only
    // remote-tracking refs) and may take minutes: they hold no write lock,
    // and a pull holds it only once it has fetched. A fetch and a whole
    // pull (whose fallback to git's own pull fetches too) hold the fetch
    // lock: two fetches at once would fight over the remote-tracking refs.
    std::unique_ptr<ksgit::RepoFetchLock> fetching;
    if (A == Action::Fetch || A == Action::Pull) {
        fetching.reset(new ksgit::RepoFetchLock(root));
        if (!fetching->locked()) {
            code = 409;
            error = fetching->refusal();
            return false;
        }
    }
    if (A != Action::Push && A != Action::Fetch && A != Action::Pull && !hold()) return false;
    if (A == Action::Commit) {
        // With stageAll git would commit the conflict markers; without it,
        // it answers only "U<TAB>name" lines.
        std::vector<std::string> unmerged;
        if (!ksgit::unmergedPaths(root, unmerged, error)) return false;
        if (!unmerged.empty()) {
            code = 409;
            error = ksgit::conflictRefusal(unmerged);
            return false;
        }
    }
    switch (A) {
        case Action::Stage: return ksgit::stage(root, textItems(body, "paths"), note, error);
        case Action::Unstage: return ksgit::unstage(root, textItems(body, "paths"), note, error);
        case Action::Discard: return ksgit::discard(root, textItems(body, "paths"), note, error);
        case Action::Commit:
            return ksgit::commit(root, textMember(body, "message"), flagMember(body, "amend"),
                                 flagMember(body, "stageAll"), output, note, error);
        case Action::Push: return ksgit::push(root, flagMember(body, "setUpstream"), output, error);
        case Action::Pull: {
            // A branch switched while the fetch waited is fetched for again,
            // with nothing held; past a few switches pullFetched refuses.
            ksgit::PullSource fetched;
            // Git refused a fetch made without the repository held, for
            // writing a branch that is checked out.
            bool writesHead = false;
            for (int round = 0; round < kPullRounds; ++round) {
                fetched = ksgit::pullStart(root);
                fetched.movesHead = fetched.movesHead || writesHead;
                // A fetch that writes the checkout's own branch, and a pull
                // git refuses before it fetches, hold the repository from
                // the start, and read what they start from under it.
                if ((fetched.movesHead || fetched.refusesFirst) && !writer) {
                    if (!hold()) return false;
                    fetched = ksgit::pullStart(root);
                    fetched.movesHead = fetched.movesHead || writesHead;
                }
                if (!ksgit::fetchForPull(root, fetched, output, error)) {
                    if (!fetched.headRefused || writesHead) return false;
                    writesHead = true;
                    output.clear();
                    error.clear();
                    --round;  // once at most: the same round, holding the repository
                    continue;
                }
                if (fetched.finished) return true;
                // Held from before the fetch: nothing of ours switched the
                // branch, and what the fetch did is finished even while the
                // program ends.
                if (writer && fetched.movesHead) break;
                if (!writer && !hold()) return false;
                if (ksgit::pullHeadUnmoved(root, fetched)) break;
                writer.reset();
            }
            if (!writer && !hold()) return false;
            return ksgit::pullFetched(root, fetched, output, note, error);
        }
        case Action::Fetch: return ksgit::fetch(root, output, error);
        case Action::Checkout:
            return ksgit::checkout(root, textMember(body, "branch"), flagMember(body, "create"), output, note,
                                   error);
        case Action::Merge: return ksgit::merge(root, textMember(body, "branch"), output, note, error);
    }
    return false;
}

template <Action A>
bool gitActionHandler(App& app, const Request& req, Response& res) {
    const Json body = parseBody(req);
    const std::string repo = textMember(body, "repo");
    const std::string root = gitRepoForRequest(app, repo);
    // Without a repository git would run in our own working folder, where a
    // discard could touch some unrelated checkout.
    if (root.empty()) return respondError(res, 400, "no repository");
    const std::string badBytes = badBytesRefusal(req, textItems(body, "paths"));
    if (!badBytes.empty()) return respondError(res, 400, badBytes);

    std::string output, note, error;
    int code = 400;
    if (!runAction<A>(root, body, output, note, error, code))
        return respondError(res, code, error.empty() ? std::string(actionName(A)) + " failed" : error);

    Json status = ksgit::statusJson(ksgit::status(root));
    std::string name = repo;
    if (name.empty()) {
        const std::vector<RepoEntry> repos = app.repoList();
        if (!repos.empty()) name = repos.front().name;
    }
    status.set("name", name);
    Json out = Json::object();
    out.set("output", output);
    out.set("status", std::move(status));
    if (!note.empty()) out.set("note", note);
    return respondOk(res, std::move(out));
}

// ---- file versions and branches -------------------------------------------

const char* const kNoRepository = "no repository";

// The folder of the repository a request names, or false with the error reply sent.
bool requireRepo(App& app, const std::string& name, std::string& root, Response& res) {
    root = gitRepoForRequest(app, name);
    if (!root.empty()) return true;
    respondError(res, 400, kNoRepository);
    return false;
}

// Whether the lexical form of path lies in folder or is folder itself.
bool insideFolder(const std::string& path, const std::string& folder) {
    if (path == folder) return true;
    const std::string prefix = folder == "/" ? folder : folder + "/";
    return ksutil::startsWith(path, prefix);
}

// A file at a revision beside its working copy.
bool gitDiff(App& app, const Request& req, Response& res) {
    const std::string path = req.param("path");
    std::string rev = req.param("rev");
    if (rev.empty()) rev = "HEAD";
    if (ksgit::looksLikeOption(rev)) return respondError(res, 400, ksgit::kBadRevision);
    const std::string refusal = ksgit::pathRefusal(path);
    if (!refusal.empty()) return respondError(res, 400, refusal);
    std::string root;
    if (!requireRepo(app, req.param("repo"), root, res)) return true;
    const std::string shadowed = ksgit::nameRefusal(root, path);
    if (!shadowed.empty()) return respondError(res, 400, shadowed);
    // The lexical form is what is read, so "link/../x" cannot step out of
    // the repository through a symbolic link the check did not see. A
    // working copy that is missing or cannot be opened is an empty side.
    std::string modified;
    const std::string file = ksutil::canonical(ksutil::pathJoin(root, path));
    struct stat st;
    if (insideFolder(file, root) && ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // git keeps a link as the path it points to, not as that file's
        // content: the working side is the same text.
        ksutil::readLink(file, modified);
    } else if (insideFolder(file, root)) {
        const ksutil::BoundedRead read = ksutil::readBoundedFile(file, ksgit::kDiffFileMaxBytes, modified);
        if (read == ksutil::BoundedRead::NotRegular) return respondError(res, 400, ksgit::kNotRegularFile);
        if (read == ksutil::BoundedRead::TooLarge) return respondError(res, 400, ksgit::kTooLargeToCompare);
    }
    std::string original, error;
    if (!ksgit::showFile(root, rev, path, original, error)) return respondError(res, 400, error);
    Json out = Json::object();
    out.set("path", path);
    out.set("original", ksutil::toUtf8Lenient(original));
    out.set("modified", ksutil::toUtf8Lenient(modified));
    return respondOk(res, std::move(out));
}

// A file at a commit beside the same file (or its old name) at the parent.
bool gitCommitDiff(App& app, const Request& req, Response& res) {
    const std::string hash = req.param("hash");
    const std::string parent = req.param("parent");
    const std::string path = req.param("path");
    std::string old = req.param("old");
    if (old.empty()) old = path;
    if (!ksgit::isHash(hash) || (!parent.empty() && !ksgit::isHash(parent))) {
        return respondError(res, 400, "not a commit id");
    }
    for (const std::string& p : {path, old}) {
        const std::string refusal = ksgit::pathRefusal(p);
        if (!refusal.empty()) return respondError(res, 400, refusal);
    }
    std::string root;
    if (!requireRepo(app, req.param("repo"), root, res)) return true;
    std::string original, modified, error;
    if ((!parent.empty() && !ksgit::showFile(root, parent, old, original, error)) ||
        !ksgit::showFile(root, hash, path, modified, error)) {
        return respondError(res, 400, error);
    }
    Json out = Json::object();
    out.set("original", ksutil::toUtf8Lenient(original));
    out.set("modified", ksutil::toUtf8Lenient(modified));
    return respondOk(res, std::move(out));
}

bool gitBranches(App& app, const Request& req, Response& res) {
    const std::string root = gitRepoForRequest(app, req.param("repo"));
    Json names = Json::array();
    if (!root.empty())
        for (const std::string& name : ksgit::branches(root, req.param("remote") == "1")) names.push(name);
    Json out = Json::object();
    out.set("branches", std::move(names));
    return respondOk(res, std::move(out));
}

// ---- history ---------------------------------------------------------------

constexpr int kLogDefaultLimit = 40;
constexpr int kGraphDefaultLimit = 400;

// "limit" as a 32-bit number; fallback when it is missing, does not start
// with a number or leaves the 32-bit range.
int limitParam(const Request& req, int fallback) {
    return int(intParam(req, "limit", INT_MIN, INT_MAX, OutOfRange::Refuse, fallback));
}

Json textArray(const std::vector<std::string>& texts) {
    Json out = Json::array();
    for (const std::string& t : texts) out.push(t);
    return out;
}

bool gitLog(App& app, const Request& req, Response& res) {
    const int count = limitParam(req, kLogDefaultLimit);
    const std::string refusal = ksgit::pathRefusal(req.param("path"));
    if (!refusal.empty()) return respondError(res, 400, refusal);
    const std::string root = gitRepoForRequest(app, req.param("repo"));
    const bool markPushed = req.param("unpushed") == "1";
    std::vector<std::string> unpushed;
    bool hasUpstream = false;
    std::vector<ksgit::Commit> commits;
    if (!root.empty()) {
        if (markPushed) hasUpstream = ksgit::unpushed(root, unpushed);
        commits = ksgit::log(root, count, req.param("path"));
    }
    Json list = Json::array();
    for (const ksgit::Commit& c : commits) {
        Json item = Json::object();
        item.set("hash", c.hash);
        item.set("short", c.shortHash);
        item.set("author", c.author);
        item.set("date", c.date);
        item.set("subject", c.subject);
        item.set("refs", c.refs);
        if (markPushed) {
            bool listed = false;
            for (const std::string& h : unpushed) listed = listed || h == c.hash;
            item.set("pushed", hasUpstream && !listed);
        }
        list.push(std::move(item));
    }
    Json out = Json::object();
    out.set("commits", std::move(list));
    if (markPushed) out.set("hasUpstream", hasUpstream);
    return respondOk(res, std::move(out));
}

bool gitGraph(App& app, const Request& req, Response& res) {
    const int count = std::min(std::max(limitParam(req, kGraphDefaultLimit), 1), ksgit::kHistoryMaxCount);
    const std::string root = gitRepoForRequest(app, req.param("repo"));
    Json commits = Json::array(), refs = Json::array();
    int64_t refsOmitted = 0;
    if (!root.empty()) {
        for (const ksgit::GraphCommit& c : ksgit::graph(root, count)) {
            Json item = Json::object();
            item.set("hash", c.hash);
            item.set("short", c.shortHash);
            item.set("parents", textArray(c.parents));
            item.set("author", c.author);
            item.set("email", c.email);
            item.set("time", c.time);
            item.set("subject", c.subject);
            item.set("refs", c.refs);
            // Ref names left out of "refs" (a commit that very many point at).
            if (c.refsOmitted > 0) item.set("refsOmitted", c.refsOmitted);
            commits.push(std::move(item));
        }
        const ksgit::RefList listed = ksgit::refs(root);
        refsOmitted = listed.omitted;
        for (const ksgit::RefInfo& r : listed.refs) {
            Json item = Json::object();
            item.set("name", r.name);
            item.set("kind", r.kind);
            item.set("hash", r.hash);
            item.set("current", r.current);
            item.set("upstream", r.upstream);
            item.set("ahead", r.ahead);
            item.set("behind", r.behind);
            item.set("time", r.time);
            item.set("subject", r.subject);
            refs.push(std::move(item));
        }
    }
    Json out = Json::object();
    out.set("commits", std::move(commits));
    out.set("refs", std::move(refs));
    // Branches and tags left out of "refs", past the newest ksgit::kGraphMaxRefs.
    if (refsOmitted > 0) out.set("refsOmitted", refsOmitted);
    return respondOk(res, std::move(out));
}

bool gitCommitDetail(App& app, const Request& req, Response& res) {
    const std::string hash = req.param("hash");
    if (!ksgit::isHash(hash)) return respondError(res, 400, "not a commit id");
    std::string root;
    if (!requireRepo(app, req.param("repo"), root, res)) return true;
    ksgit::CommitDetail d;
    std::string error;
    if (!ksgit::commitDetail(root, hash, d, error)) return respondError(res, 400, error);
    Json files = Json::array();
    for (const ksgit::CommitFile& f : d.files) {
        Json item = Json::object();
        item.set("path", f.path);
        item.set("oldPath", f.oldPath);
        item.set("status", f.status);
        item.set("additions", f.additions);
        item.set("deletions", f.deletions);
        files.push(std::move(item));
    }
    Json out = Json::object();
    out.set("hash", d.hash);
    out.set("parents", textArray(d.parents));
    out.set("author", d.author);
    out.set("email", d.email);
    out.set("time", d.time);
    out.set("committer", d.committer);
    out.set("message", d.message);
    out.set("refs", d.refs);
    out.set("files", std::move(files));
    return respondOk(res, std::move(out));
}

// ---- commit message and review by Claude -----------------------------------

constexpr size_t kMessageDiffCap = 60000;
constexpr size_t kReviewDiffCap = 120000;
constexpr int kRecentSubjects = 8;
constexpr uint32_t kMessageTimeoutMs = 120000;
constexpr uint32_t kReviewTimeoutMs = 180000;

const char* const kMessageHead =
    "Write the git commit message for the change below.\n"
    "First line: a summary under 70 characters, in the style of this project's recent subjects. Then, only if "
    "the change needs it, a blank line and a few short lines or bullets on what changed and why. Plain text only "
    "- no quotes, no markdown fences, no preamble.\n"
    "\n";

const char* const kReviewInstructions =
    "Look for real problems: bugs, a mistake in logic, leftover debugging code, secrets or credentials, a "
    "comment or doc the change makes wrong, files that look committed by accident. You may Read, Grep and Glob "
    "the repository for context. Ignore style and taste.\n"
    "\n"
    "Reply in plain text, no markdown, at most three short sentences. If nothing important is wrong, start with "
    "\"Looks good.\" and say in a few words what the change does. Otherwise start with the most important "
    "problem, naming the file.\n"
    "\n";

// An answer wrapped in a code fence loses the fence lines.
std::string withoutFence(const std::string& answer) {
    if (!ksutil::startsWith(answer, "```")) return answer;
    size_t nl = answer.find('\n');
    std::string rest = nl == std::string::npos ? std::string() : answer.substr(nl + 1);
    size_t close = rest.rfind("```");
    if (close != std::string::npos) rest.erase(close);
    return rest;
}

// The repository and its pending diff, or false with the error reply sent.
// Reads one byte more than the caller uses, so that a longer diff is told.
bool readPendingDiff(App& app, const Json& body, size_t used, std::string& root, std::string& diff, Response& res) {
    if (!requireRepo(app, textMember(body, "repo"), root, res)) return false;
    std::string error;
    if (!ksgit::pendingDiff(root, flagMember(body, "everything"), used + 1, diff, error)) {
        respondError(res, 400, error);
        return false;
    }
    return true;
}

bool gitMessage(App& app, const Request& req, Response& res) {
    const Json body = parseBody(req);
    std::string root, diff;
    if (!readPendingDiff(app, body, kMessageDiffCap, root, diff, res)) return true;
    if (ksutil::trim(diff).empty()) return respondError(res, 400, "there is nothing to describe");
    if (diff.size() > kMessageDiffCap) diff.resize(kMessageDiffCap);

    std::string subjects;
    for (const ksgit::Commit& c : ksgit::log(root, kRecentSubjects, "")) subjects += "  " + c.subject + "\n";
    std::string prompt = kMessageHead;
    if (!subjects.empty()) prompt += "RECENT SUBJECTS:\n" + subjects + "\n";
    prompt += "DIFF:\n" + diff;

    ClaudeAnswer answer = askClaude(app.settings().claudeCommand, prompt, root, {}, "", kMessageTimeoutMs);
    if (!answer.ok) return respondError(res, 500, answer.error);
    Json out = Json::object();
    out.set("message", ksutil::trim(withoutFence(answer.text)));
    return respondOk(res, std::move(out));
}

bool gitReview(App& app, const Request& req, Response& res) {
    const Json body = parseBody(req);
    std::string root, diff;
    if (!readPendingDiff(app, body, kReviewDiffCap, root, diff, res)) return true;
    if (ksutil::trim(diff).empty()) {
        return respondError(res, 400,
                            flagMember(body, "everything") ? "there are no changes to review" : "nothing is staged");
    }
    const bool truncated = diff.size() > kReviewDiffCap;
    if (truncated) diff.resize(kReviewDiffCap);

    std::string prompt = "You are reviewing a change just before it is committed. The diff is below";
    prompt += truncated ? " (cut short - it was too long to include whole).\n" : ".\n";
    prompt += kReviewInstructions;
    prompt += "DIFF:\n" + diff;

    // Claude may read the repository, never change it, run commands or reach
    // the network.
    ClaudeRequest ask(app.settings().claudeCommand);
    ask.prompt = std::move(prompt);
    ask.cwd = root;
    ask.addDirs = {root};
    ask.timeoutMs = kReviewTimeoutMs;
    ask.silentFailure = "Claude could not review this";
    ask.trimFailure = false;
    const ClaudeAnswer answer = ask.run();
    if (!answer.ok) return respondError(res, 500, answer.error);
    Json out = Json::object();
    out.set("review", answer.text);
    out.set("truncated", truncated);
    return respondOk(res, std::move(out));
}

}  // namespace

void registerGitRoutes(App& app) {
    static const RouteEntry kRoutes[] = {
        {"/api/git/status", gitStatus},
        {"/api/git/stage", gitActionHandler<Action::Stage>},
        {"/api/git/unstage", gitActionHandler<Action::Unstage>},
        {"/api/git/discard", gitActionHandler<Action::Discard>},
        {"/api/git/commit", gitActionHandler<Action::Commit>},
        {"/api/git/push", gitActionHandler<Action::Push>},
        {"/api/git/pull", gitActionHandler<Action::Pull>},
        {"/api/git/fetch", gitActionHandler<Action::Fetch>},
        {"/api/git/checkout", gitActionHandler<Action::Checkout>},
        {"/api/git/merge", gitActionHandler<Action::Merge>},
        {"/api/git/diff", gitDiff},
        {"/api/git/commit-diff", gitCommitDiff},
        {"/api/git/branches", gitBranches},
        {"/api/git/log", gitLog},
        {"/api/git/graph", gitGraph},
        {"/api/git/commit-detail", gitCommitDetail},
        {"/api/git/message", gitMessage},
        {"/api/git/review", gitReview},
    };
    registerRoutes(app, kRoutes);
}
