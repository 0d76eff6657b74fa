/*
 * Binds a table of routes to the app's server and builds the JSON replies that handlers share:
 * success bodies carry "ok": true, and errors go through the server's error response.
 */
#include "routes.h"

#include "app.h"
#include "json.h"
#include "net.h"

void registerRoutes(App& app, const RouteEntry* table, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        RouteHandler handler = table[i].handler;
        app.server.route(
            table[i].path,
            [&app, handler](const ksnet::Request& req, ksnet::Response& res) { return handler(app, req, res); },
            true);
    }
}

void respondOk(ksnet::Response& res) { respondOk(res, ksjson::Json::object()); }

void respondOk(ksnet::Response& res, ksjson::Json fields) {
    // A body that is not an object is replaced by an empty one, so "ok" can always be set on it.
    if (fields.type != ksjson::Json::Object) fields = ksjson::Json::object();
    fields.set("ok", true);
    res = ksnet::Response::json(fields.dump());
}

void respondError(ksnet::Response& res, int status, const std::string& message) {
    res = ksnet::Response::error(status, message);
}
