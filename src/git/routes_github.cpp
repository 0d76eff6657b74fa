// Routes of the GitHub layer: whether gh is there and signed in, the
// overview of every repository's pull requests, issues and workflow runs,
// opening GitHub pages, posting a review comment, and the review of a whole
// pull request by Claude.
#include "routes.h"

#include "app.h"
#include "claude_run.h"
#include "desktop.h"
#include "github.h"
#include "git.h"
#include "json.h"
#include "net.h"
#include "request.h"
#include "util.h"

#include <climits>
#include <future>
#include <system_error>

namespace {

using ksjson::Json;
using ksnet::Request;
using ksnet::Response;

// Caps passed to each gh listing, so one repository's overview holds at most 30 pull requests, 30
// issues and 20 workflow runs.
constexpr int kPullLimit = 30;
constexpr int kIssueLimit = 30;
constexpr int kRunLimit = 20;

// Most bytes of a pull request's diff put into the review prompt.
constexpr size_t kReviewDiffMax = 120000;
// Time askClaude gets for one review: 300000 ms, five minutes.
constexpr uint32_t kReviewTimeoutMs = 300000;

// Fixed head of the review prompt; githubPrReview appends the title, an optional truncation note
// and the diff, and reads back the summary and comments members this text asks for.
const char* const kReviewPrompt =
    "Review this pull request like a careful senior engineer. You may Read, Grep and Glob the repository for "
    "context. Comment only on real problems - bugs, missed cases, risky changes, missing updates elsewhere - "
    "never on style. At most 8 comments, each pinned to a line that exists on the new side of the diff.\n"
    "Reply with only JSON: {\"summary\": \"<two or three sentences>\", \"comments\": [{\"path\": \"<file path as "
    "in the diff>\", \"line\": <new-side line number>, \"body\": \"<the comment, plain text>\"}]}\n"
    "\n"
    "TITLE: ";

// ---- /api/github/status ---------------------------------------------------

bool githubStatus(App& app, const Request&, Response& res) {
    // gh being absent or signed out is not an error for this route; the flags and message carry it
    // and the reply is still OK.
    const ksgh::Availability a = ksgh::check(app.gh);
    Json out = Json::object();
    out.set("installed", a.installed);
    out.set("authenticated", a.authenticated);
    out.set("version", a.version);
    out.set("account", a.account);
    out.set("message", a.message);
    return respondOk(res, std::move(out));
}

// ---- /api/github/overview -------------------------------------------------

struct ListResult {
    // One gh listing and the error text gh gave for it; value is stored whether or not error is
    // set.
    Json value;
    std::string error;
};

// Starts fn on a thread of its own; when no thread can be had, it runs
// when its result is asked for instead.
template <class Fn>
auto start(Fn fn) -> std::future<decltype(fn())> {
    try {
        // std::async throws std::system_error when no thread can be started; the deferred fallback
        // then runs fn on the caller's thread at get(), so the overview still completes, only one
        // call after another.
        return std::async(std::launch::async, fn);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, fn);
    }
}

// Every result is taken before it returns, so the calls may share gh.
Json overviewOf(ksgh::Locator& gh, const RepoEntry& entry) {
    // folder is copied into each lambda while gh is captured by reference, which stays valid
    // because all four get() calls below finish before this function returns.
    const std::string folder = entry.repoRoot;
    auto name = start([&gh, folder] { return ksgh::nameWithOwner(gh, folder); });
    auto pulls = start([&gh, folder] {
        ListResult r;
        r.value = ksgh::pullRequests(gh, folder, kPullLimit, r.error);
        return r;
    });
    auto issues = start([&gh, folder] {
        ListResult r;
        r.value = ksgh::issues(gh, folder, kIssueLimit, r.error);
        return r;
    });
    auto runs = start([&gh, folder] {
        ListResult r;
        r.value = ksgh::runs(gh, folder, kRunLimit, r.error);
        return r;
    });
    // get() blocks until each call is done; for a deferred future this is where the call actually
    // runs.
    const std::string nameWithOwner = name.get();
    ListResult p = pulls.get();
    ListResult i = issues.get();
    ListResult r = runs.get();

    Json item = Json::object();
    item.set("name", entry.name);
    item.set("nameWithOwner", nameWithOwner);
    item.set("pulls", std::move(p.value));
    item.set("issues", std::move(i.value));
    item.set("runs", std::move(r.value));
    // Only one error is reported, in the order pulls, issues, runs: if issues and runs both fail,
    // only the issues message is shown.
    item.set("error", !p.error.empty() ? p.error : !i.error.empty() ? i.error : r.error);
    return item;
}

// An empty repo parameter selects every repository in app.repoList(); a name that matches none
// gives an empty repos array, not an error.
bool githubOverview(App& app, const Request& req, Response& res) {
    const std::string filter = req.param("repo");
    const ksgh::Availability a = ksgh::check(app.gh);
    Json repos = Json::array();
    // Without gh installed and signed in, no gh listing calls are made, repos stays empty and
    // message says why.
    if (a.installed && a.authenticated) {
        std::vector<RepoEntry> selected;
        for (const RepoEntry& e : app.repoList())
            if (filter.empty() || e.name == filter) selected.push_back(e);
        // One repository at a time, its four calls at once.
        for (const RepoEntry& e : selected) repos.push(overviewOf(app.gh, e));
    }
    Json out = Json::object();
    out.set("installed", a.installed);
    out.set("authenticated", a.authenticated);
    out.set("message", a.message);
    out.set("account", a.account);
    out.set("repos", std::move(repos));
    return respondOk(res, std::move(out));
}

// ---- /api/github/open -----------------------------------------------------

bool githubOpen(App&, const Request& req, Response& res) {
    const std::string url = textMember(parseBody(req), "url");
    if (!ksutil::startsWith(url, "https://")) return respondError(res, 400, "only https URLs can be opened");
    openWithDesktop(url);
    return respondOk(res);
}

// ---- /api/github/pr-comment -----------------------------------------------

bool githubPrComment(App& app, const Request& req, Response& res) {
    const Json body = parseBody(req);
    const std::string folder = gitRepoForRequest(app, textMember(body, "repo"));
    const std::string head = textMember(body, "head");
    // With Refuse and a default of 0, a missing or out-of-range number comes back as 0, which the
    // check below turns into a 400.
    const int number = int(intMember(body, "number", 1, INT_MAX, OutOfRange::Refuse, 0));
    if (folder.empty() || !ksgit::isHash(head) || number < 1)
        return respondError(res, 400, "a pull request and its head commit are needed");
    // line only has to fit in an int; what path, line and body are acceptable is left to
    // postReviewComment, whose error text becomes the 400 message.
    const int line = int(intMember(body, "line", INT_MIN, INT_MAX, OutOfRange::Refuse, 0));

    std::string url, error;
    if (!ksgh::postReviewComment(app.gh, folder, number, head, textMember(body, "path"), line, textMember(body, "body"),
                                 url, error))
        return respondError(res, 400, error);
    Json out = Json::object();
    out.set("url", url);
    return respondOk(res, std::move(out));
}

// ---- /api/github/pr-review ------------------------------------------------

// The usable comments of Claude's answer: a non-empty path and body and a
// line above 0; other members are dropped.
Json keptComments(const Json& result) {
    // An item with an empty path or body, or whose line intMember turns into 0, is skipped instead
    // of failing the whole review.
    Json kept = Json::array();
    for (const Json& c : result["comments"].asArray()) {
        const std::string path = textMember(c, "path");
        const std::string body = textMember(c, "body");
        const int line = int(intMember(c, "line", 1, INT_MAX, OutOfRange::Refuse, 0));
        if (path.empty() || body.empty() || line < 1) continue;
        Json item = Json::object();
        item.set("path", path);
        item.set("line", line);
        item.set("body", body);
        kept.push(std::move(item));
    }
    return kept;
}

bool githubPrReview(App& app, const Request& req, Response& res) {
    const Json body = parseBody(req);
    const std::string folder = gitRepoForRequest(app, textMember(body, "repo"));
    const int number = int(intMember(body, "number", 1, INT_MAX, OutOfRange::Refuse, 0));
    if (folder.empty() || number < 1)
        return respondError(res, 400, "no such pull request");

    std::string diff, head, title, error;
    // The limit passed is one byte above kReviewDiffMax; the check below trims anything longer, so
    // 120001 bytes become 120000 and the note tells the reviewer the diff is partial.
    if (!ksgh::pullRequestDiff(app.gh, folder, number, kReviewDiffMax + 1, diff, head, title, error))
        return respondError(res, 400, error.empty() ? "no such pull request" : error);

    std::string note;
    if (diff.size() > kReviewDiffMax) {
        diff.resize(kReviewDiffMax);
        note = "(The diff was cut short.)\n";
    }
    const std::string prompt = std::string(kReviewPrompt) + title + "\n" + note + "DIFF:\n" + diff;
    const ClaudeAnswer answer = askClaude(app.settings().claudeCommand, prompt, folder, {folder}, "", kReviewTimeoutMs);
    // A failed run of the command is the only 500 here; how the reply is then parsed decides the
    // rest.
    if (!answer.ok) return respondError(res, 500, answer.error);

    const Json result = extractJson(answer.text, '{');
    Json out = Json::object();
    out.set("summary", textMember(result, "summary"));
    out.set("comments", keptComments(result));
    // head and title come from pullRequestDiff, so the client can pin pr-comment calls to the same
    // head commit that was reviewed.
    out.set("head", head);
    out.set("title", title);
    return respondOk(res, std::move(out));
}

}  // namespace

void registerGithubRoutes(App& app) {
    // Path-to-handler table handed to registerRoutes; a new GitHub route needs a row here.
    static const RouteEntry kRoutes[] = {
        {"/api/github/status", githubStatus},
        {"/api/github/overview", githubOverview},
        {"/api/github/open", githubOpen},
        {"/api/github/pr-comment", githubPrComment},
        {"/api/github/pr-review", githubPrReview},
    };
    registerRoutes(app, kRoutes);
}
