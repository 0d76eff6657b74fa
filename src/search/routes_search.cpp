// Routes of text search, replace in files, import and duplicate.
//
// The workspace operations work on a copy of the roots (App::workspaceCopy),
// so files are read and written without holding the lock.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app.h"
#include "indexer.h"
#include "json.h"
#include "net.h"
#include "request.h"
#include "routes.h"
#include "search.h"
#include "util.h"
#include "workspace.h"

namespace {

ksjson::Json hitJson(const ksws::SearchHit& hit) {
    ksjson::Json o = ksjson::Json::object();
    o.set("path", ksjson::Json(hit.path));
    o.set("line", ksjson::Json(static_cast<double>(hit.line)));
    o.set("column", ksjson::Json(static_cast<double>(hit.column)));
    o.set("matchColumn", ksjson::Json(static_cast<double>(hit.matchColumn)));
    o.set("length", ksjson::Json(static_cast<double>(hit.length)));
    o.set("text", ksjson::Json(hit.text));
    return o;
}

bool searchText(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const std::string q = req.param("q");
    ksmatch::Options options;
    options.caseSensitive = req.param("case") == "1";
    options.wholeWord = req.param("word") == "1";
    options.regex = req.param("regex") == "1";
    ksws::SearchScope scope;
    for (const auto& piece : ksutil::split(req.param("ext"), ',')) {
        std::string t = ksutil::trim(piece);
        if (!t.empty()) scope.extensions.push_back(std::move(t));
    }
    scope.maxResults = ksws::kSearchRouteMaxResults;

    // The pattern first, so that one that cannot run is answered at once.
    std::string error;
    std::vector<ksws::SearchHit> hits;
    ksmatch::Matcher matcher;
    if (!matcher.compile(q, options, error)) {
        // Nothing to search with: the reply below carries the error.
    } else if (!app.index.scanning.load() && app.index.stats().files > 0) {
        // The index's list is kept sorted between requests; only the
        // extension filter depends on this one.
        const std::shared_ptr<const ksindex::SearchList> list = app.index.searchList();
        hits = ksws::searchIndexList(*list, ksws::Workspace::normaliseExtensions(scope.extensions), matcher,
                                     ksws::kSearchRouteMaxResults, error);
    } else {
        const ksws::Workspace ws = app.workspaceCopy();
        hits = ws.searchInFiles(q, options, scope, error);
    }

    ksjson::Json results = ksjson::Json::array();
    for (const auto& hit : hits) results.push(hitJson(hit));
    ksjson::Json body = ksjson::Json::object();
    body.set("ok", ksjson::Json(error.empty()));
    body.set("error", ksjson::Json(error));
    body.set("results", std::move(results));
    res = ksnet::Response::json(body.dump());
    return true;
}

bool replaceText(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const ksjson::Json body = parseBody(req);
    ksmatch::Options options;
    options.caseSensitive = flagMember(body, "case");
    options.wholeWord = flagMember(body, "word");
    options.regex = flagMember(body, "regex");
    // The pattern is answered first, then the text that replaces its hits.
    ksmatch::Matcher matcher;
    std::string error;
    if (!matcher.compile(textMember(body, "query"), options, error)) return respondError(res, 400, error);
    // A request that lost its text (a missing member, a null) must never
    // delete every hit; "" still does, on purpose.
    if (!body["replacement"].isString()) return respondError(res, 400, "replacement must be a string");
    const std::vector<std::string> paths = textItems(body, "paths");
    error = badBytesRefusal(req, paths);
    if (!error.empty()) return respondError(res, 400, error);

    const ksws::Workspace ws = app.workspaceCopy();
    ksws::ReplaceReport report;
    if (!ksws::replaceInFiles(ws, matcher, body["replacement"].asString(), paths, report, error,
                              [&app](const std::string& abs) { app.index.reindexFile(abs); })) {
        return respondError(res, 400, error);
    }
    ksjson::Json failed = ksjson::Json::array();
    for (const auto& p : report.failed) failed.push(ksjson::Json(p));
    ksjson::Json reply = ksjson::Json::object();
    reply.set("files", ksjson::Json(static_cast<double>(report.files)));
    reply.set("replacements", ksjson::Json(static_cast<double>(report.replacements)));
    reply.set("failed", std::move(failed));
    return respondOk(res, std::move(reply));
}

bool importFiles(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const ksjson::Json body = parseBody(req);
    std::vector<std::string> sources;
    for (const auto& item : body["sources"].asArray())
        if (item.type == ksjson::Json::String) sources.push_back(item.asString());
    const std::string dest = textMember(body, "dest");
    const ksws::Workspace ws = app.workspaceCopy();
    std::string error = badBytesRefusal(req, {dest});
    if (!error.empty()) return respondError(res, 400, error);
    std::lock_guard<std::mutex> turn(app.copyMutex);
    if (!ws.copyInto(sources, dest, error)) return respondError(res, 400, error);
    return respondOk(res);
}

bool duplicateFile(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const ksjson::Json body = parseBody(req);
    const std::string path = textMember(body, "path");
    const ksws::Workspace ws = app.workspaceCopy();
    std::string error = badBytesRefusal(req, {path});
    if (!error.empty()) return respondError(res, 400, error);
    std::lock_guard<std::mutex> turn(app.copyMutex);
    if (!ws.duplicatePath(path, error)) return respondError(res, 400, error);
    return respondOk(res);
}

const RouteEntry kSearchRoutes[] = {
    {"/api/search/text", searchText},
    {"/api/search/replace", replaceText},
    {"/api/file/import", importFiles},
    {"/api/file/duplicate", duplicateFile},
};

}  // namespace

void registerSearchRoutes(App& app) { registerRoutes(app, kSearchRoutes); }
