/*
 * Hooks each route table entry to the server behind the session token and builds the JSON replies
 * that handlers end with, each reporting the request as taken.
 */
#include "routes.h"

#include "app.h"
#include "json.h"
#include "net.h"

void registerRoutes(App& app, const RouteEntry* table, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // The lambda captures the function pointer itself, so the table need not outlive this
        // call.
        RouteHandler handler = table[i].handler;
        app.server.route(
            table[i].path,
            [&app, handler](const ksnet::Request& req, ksnet::Response& res) { return handler(app, req, res); },
            true);
    }
}

bool respondOk(ksnet::Response& res) { return respondOk(res, ksjson::Json::object()); }

bool respondOk(ksnet::Response& res, ksjson::Json fields) {
    // A non-object (array, string, null) is dropped for an empty object so "ok" can be set.
    if (fields.type != ksjson::Json::Object) fields = ksjson::Json::object();
    fields.set("ok", true);
    res = ksnet::Response::json(fields.dump());
    return true;
}

bool respondError(ksnet::Response& res, int status, const std::string& message) {
    res = ksnet::Response::error(status, message);
    return true;
}
