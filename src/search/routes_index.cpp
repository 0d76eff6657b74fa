// Routes of the file index: full reindex and file-name search.
#include "routes.h"

#include "app.h"
#include "indexer.h"
#include "json.h"
#include "net.h"

namespace {

// Every file-name search answers at most this many results.
constexpr int kFileSearchLimit = 200;

// Asks the app to start a full reindex and answers ok once that call returns; nothing in the
// request is read.
bool reindex(App& app, const ksnet::Request&, ksnet::Response& res) {
    app.startIndex();
    return respondOk(res);
}

bool searchFiles(App& app, const ksnet::Request& req, ksnet::Response& res) {
    ksjson::Json results = ksjson::Json::array();
    // The "q" parameter goes to the index unchanged, which returns at most kFileSearchLimit (200)
    // entries; each becomes an object with its path and name, in the order the index returns them.
    for (const ksindex::FileEntry& e : app.index.searchFiles(req.param("q"), kFileSearchLimit)) {
        ksjson::Json item = ksjson::Json::object();
        item.set("path", e.path);
        item.set("name", e.name);
        results.push(std::move(item));
    }
    ksjson::Json body = ksjson::Json::object();
    body.set("results", std::move(results));
    return respondOk(res, std::move(body));
}

}  // namespace

void registerIndexRoutes(App& app) {
    // Maps each route path to its handler in this file.
    static const RouteEntry kRoutes[] = {
        {"/api/reindex", reindex},
        {"/api/search/files", searchFiles},
    };
    registerRoutes(app, kRoutes);
}
