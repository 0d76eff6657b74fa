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

// The flags every search and replace reads, each with the option it sets.
struct Flag {
    const char* name;
    bool ksmatch::Options::*option;
};
constexpr Flag kFlags[] = {
    {"case", &ksmatch::Options::caseSensitive},
    {"word", &ksmatch::Options::wholeWord},
    {"regex", &ksmatch::Options::regex},
};

// The flags of a query: "1" sets one, "0", an empty value or none leaves it
// off. Any other value is refused, naming the flag: read as off, "true"
// would quietly find more than was asked for.
bool queryFlags(const ksnet::Request& req, ksmatch::Options& options, std::string& error) {
    for (const Flag& f : kFlags) {
        const std::string value = req.param(f.name);
        if (value != "" && value != "0" && value != "1") {
            error = std::string(f.name) + " must be 1 or 0";
            return false;
        }
        options.*f.option = value == "1";
    }
    return true;
}

// The flags of a JSON body: true or false; a missing member or null keeps
// the default (off). Anything else is refused, naming the flag: read as
// off, "true" would make a replace change more than was asked for.
bool bodyFlags(const ksjson::Json& body, ksmatch::Options& options, std::string& error) {
    for (const Flag& f : kFlags) {
        const ksjson::Json& v = body[f.name];
        if (!v.isBool() && !v.isNull()) {
            error = std::string(f.name) + " must be true or false";
            return false;
        }
        options.*f.option = v.isBool() && v.boolean;
    }
    return true;
}

bool searchText(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const std::string q = req.param("q");
    ksmatch::Options options;
    std::string flagError;
    if (!queryFlags(req, options, flagError)) return respondError(res, 400, flagError);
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
    std::string error;
    if (!bodyFlags(body, options, error)) return respondError(res, 400, error);
    // The pattern is answered first, then the text that replaces its hits.
    ksmatch::Matcher matcher;
    if (!matcher.compile(textMember(body, "query"), options, error)) return respondError(res, 400, error);
    // A request that lost its text (a missing member, a null) must never
    // delete every hit; "" still does, on purpose.
    if (!body["replacement"].isString()) return respondError(res, 400, "replacement must be a string");
    const std::vector<std::string> paths = textItems(body, "paths");
    error = badBytesRefusal(req, paths);
    if (!error.empty()) return respondError(res, 400, error);

    const ksws::Workspace ws = app.workspaceCopy();
    ksws::ReplaceReport report;
    ksws::replaceInFiles(ws, matcher, body["replacement"].asString(), paths, report,
                         [&app](const std::string& abs) { app.index.reindexFile(abs); });
    auto texts = [](const std::vector<std::string>& items) {
        ksjson::Json list = ksjson::Json::array();
        for (const auto& item : items) list.push(ksjson::Json(item));
        return list;
    };
    ksjson::Json reply = ksjson::Json::object();
    reply.set("files", ksjson::Json(static_cast<double>(report.files)));
    reply.set("replacements", ksjson::Json(static_cast<double>(report.replacements)));
    reply.set("changed", texts(report.changed));
    reply.set("failed", texts(report.failed));
    reply.set("reasons", texts(report.reasons));
    return respondOk(res, std::move(reply));
}

bool importFiles(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const ksjson::Json body = parseBody(req);
    std::vector<std::string> sources;
    for (const auto& item : body["sources"].asArray())
        if (item.type == ksjson::Json::String) sources.push_back(item.asString());
    const std::string dest = textMember(body, "dest");
    const ksws::Workspace ws = app.workspaceCopy();
    std::vector<std::string> names{dest};
    names.insert(names.end(), sources.begin(), sources.end());
    std::string error = badBytesRefusal(req, names);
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
