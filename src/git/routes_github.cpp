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
#include "util.h"

#include <climits>
#include <future>
#include <system_error>

namespace {

using ksjson::Json;
using ksnet::Request;
using ksnet::Response;

constexpr int kPullLimit = 30;
constexpr int kIssueLimit = 30;
constexpr int kRunLimit = 20;

// Most bytes of a pull request's diff put into the review prompt.
constexpr size_t kReviewDiffMax = 120000;
constexpr uint32_t kReviewTimeoutMs = 300000;

const char* const kReviewPrompt =
    "Review this pull request like a careful senior engineer. You may Read, Grep and Glob the repository for "
    "context. Comment only on real problems - bugs, missed cases, risky changes, missing updates elsewhere - "
    "never on style. At most 8 comments, each pinned to a line that exists on the new side of the diff.\n"
    "Reply with only JSON: {\"summary\": \"<two or three sentences>\", \"comments\": [{\"path\": \"<file path as "
    "in the diff>\", \"line\": <new-side line number>, \"body\": \"<the comment, plain text>\"}]}\n"
    "\n"
    "TITLE: ";

// A number member cut toward zero; false when it is not a JSON number or
// lies outside int.
bool intMember(const Json& body, const char* key, int& out) {
    const Json& v = body[key];
    int64_t n = 0;
    if (!v.isNumber() || !wholeNumber(v.number, INT_MIN, INT_MAX, n)) return false;
    out = static_cast<int>(n);
    return true;
}

// ---- /api/github/status ---------------------------------------------------

bool githubStatus(App&, const Request&, Response& res) {
    const ksgh::Availability a = ksgh::check();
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
    Json value;
    std::string error;
};

// Starts fn on a thread of its own; when no thread can be had, it runs
// when its result is asked for instead.
template <class Fn>
auto start(Fn fn) -> std::future<decltype(fn())> {
    try {
        return std::async(std::launch::async, fn);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, fn);
    }
}

Json overviewOf(const RepoEntry& entry) {
    const std::string folder = entry.repoRoot;
    auto name = start([folder] { return ksgh::nameWithOwner(folder); });
    auto pulls = start([folder] {
        ListResult r;
        r.value = ksgh::pullRequests(folder, kPullLimit, r.error);
        return r;
    });
    auto issues = start([folder] {
        ListResult r;
        r.value = ksgh::issues(folder, kIssueLimit, r.error);
        return r;
    });
    auto runs = start([folder] {
        ListResult r;
        r.value = ksgh::runs(folder, kRunLimit, r.error);
        return r;
    });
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
    item.set("error", !p.error.empty() ? p.error : !i.error.empty() ? i.error : r.error);
    return item;
}

bool githubOverview(App& app, const Request& req, Response& res) {
    const std::string filter = req.param("repo");
    const ksgh::Availability a = ksgh::check();
    Json repos = Json::array();
    if (a.installed && a.authenticated) {
        std::vector<RepoEntry> selected;
        {
            std::lock_guard<std::mutex> lock(app.settingsMutex);
            for (const RepoEntry& e : app.repos)
                if (filter.empty() || e.name == filter) selected.push_back(e);
        }
        // One repository at a time, its four calls at once.
        for (const RepoEntry& e : selected) repos.push(overviewOf(e));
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
    const std::string url = parseBody(req)["url"].asString();
    if (!ksutil::startsWith(url, "https://")) return respondError(res, 400, "only https URLs can be opened");
    openWithDesktop(url);
    return respondOk(res);
}

// ---- /api/github/pr-comment -----------------------------------------------

bool githubPrComment(App& app, const Request& req, Response& res) {
    const Json body = parseBody(req);
    const std::string folder = gitRepoForRequest(app, body["repo"].asString());
    const std::string head = body["head"].asString();
    int number = 0;
    if (folder.empty() || !ksgit::isHash(head) || !intMember(body, "number", number) || number < 1)
        return respondError(res, 400, "a pull request and its head commit are needed");
    int line = 0;
    if (!intMember(body, "line", line)) line = 0;

    std::string url, error;
    if (!ksgh::postReviewComment(folder, number, head, body["path"].asString(), line, body["body"].asString(), url,
                                 error))
        return respondError(res, 400, error);
    Json out = Json::object();
    out.set("url", url);
    return respondOk(res, std::move(out));
}

// ---- /api/github/pr-review ------------------------------------------------

// The usable comments of Claude's answer: a non-empty path and body and a
// line above 0; other members are dropped.
Json keptComments(const Json& result) {
    Json kept = Json::array();
    for (const Json& c : result["comments"].asArray()) {
        const Json& path = c["path"];
        const Json& body = c["body"];
        int line = 0;
        if (!path.isString() || path.asString().empty() || !body.isString() || body.asString().empty()) continue;
        if (!intMember(c, "line", line) || line < 1) continue;
        Json item = Json::object();
        item.set("path", path.asString());
        item.set("line", line);
        item.set("body", body.asString());
        kept.push(std::move(item));
    }
    return kept;
}

bool githubPrReview(App& app, const Request& req, Response& res) {
    const Json body = parseBody(req);
    const std::string folder = gitRepoForRequest(app, body["repo"].asString());
    int number = 0;
    if (folder.empty() || !intMember(body, "number", number) || number < 1)
        return respondError(res, 400, "no such pull request");

    std::string diff, head, title, error;
    if (!ksgh::pullRequestDiff(folder, number, diff, head, title, error))
        return respondError(res, 400, error.empty() ? "no such pull request" : error);

    std::string note;
    if (diff.size() > kReviewDiffMax) {
        diff.resize(kReviewDiffMax);
        note = "(The diff was cut short.)\n";
    }
    const std::string prompt = std::string(kReviewPrompt) + title + "\n" + note + "DIFF:\n" + diff;
    const ClaudeAnswer answer = askClaude(app, prompt, folder, {folder}, "", kReviewTimeoutMs);
    if (!answer.ok) return respondError(res, 500, answer.error);

    const Json result = extractJson(answer.text, '{');
    const Json& summary = result["summary"];
    Json out = Json::object();
    out.set("summary", summary.isString() ? summary.asString() : std::string());
    out.set("comments", keptComments(result));
    out.set("head", head);
    out.set("title", title);
    return respondOk(res, std::move(out));
}

}  // namespace

void registerGithubRoutes(App& app) {
    static const RouteEntry kRoutes[] = {
        {"/api/github/status", githubStatus},
        {"/api/github/overview", githubOverview},
        {"/api/github/open", githubOpen},
        {"/api/github/pr-comment", githubPrComment},
        {"/api/github/pr-review", githubPrReview},
    };
    registerRoutes(app, kRoutes);
}
