// Routes of the background tasks (App::dispatch): make them, follow them up,
// steer and stop their agents, review, merge and discard their work, and set
// how many run at once. The manager's events reach the interface as
// "dispatch.state", "dispatch.event" and "dispatch.stderr".
#include "routes.h"

#include "agent.h"
#include "app.h"
#include "dispatch.h"
#include "json.h"
#include "net.h"
#include "request.h"

#include <sys/stat.h>

namespace {

// Declared ahead so that kRoutes, just below, can name each handler before its body appears.
bool list(App& app, const ksnet::Request& req, ksnet::Response& res);
bool create(App& app, const ksnet::Request& req, ksnet::Response& res);
bool send(App& app, const ksnet::Request& req, ksnet::Response& res);
bool permission(App& app, const ksnet::Request& req, ksnet::Response& res);
bool control(App& app, const ksnet::Request& req, ksnet::Response& res);
bool stop(App& app, const ksnet::Request& req, ksnet::Response& res);
bool diff(App& app, const ksnet::Request& req, ksnet::Response& res);
bool merge(App& app, const ksnet::Request& req, ksnet::Response& res);
bool discard(App& app, const ksnet::Request& req, ksnet::Response& res);
bool limit(App& app, const ksnet::Request& req, ksnet::Response& res);

// Each path is paired with its handler; registerDispatchRoutes hands this whole table to
// registerRoutes.
const RouteEntry kRoutes[] = {
    {"/api/dispatch/list", list},
    {"/api/dispatch/create", create},
    {"/api/dispatch/send", send},
    {"/api/dispatch/permission", permission},
    {"/api/dispatch/control", control},
    {"/api/dispatch/stop", stop},
    {"/api/dispatch/diff", diff},
    {"/api/dispatch/merge", merge},
    {"/api/dispatch/discard", discard},
    {"/api/dispatch/limit", limit},
};

// A count member (tries, the limit) cut toward zero and kept within
// +-1e9; the manager bounds it further.
int countMember(const ksjson::Json& object, const char* key, int fallback) {
    // This bound lies below INT_MAX, so the int cast cannot overflow: a "tries" of 5e12 saturates
    // to 1000000000 rather than wrapping, and -5e12 becomes -1000000000.
    constexpr int64_t kCountBound = 1000000000;
    return int(intMember(object, key, -kCountBound, kCountBound, OutOfRange::Saturate, fallback));
}

// The reply carries the task list and the current limit, plus each configured root by name only;
// its path is not sent.
bool list(App& app, const ksnet::Request&, ksnet::Response& res) {
    ksjson::Json reply = ksjson::Json::object();
    reply.set("tasks", app.dispatch.list());
    reply.set("limit", app.dispatch.limit());
    ksjson::Json roots = ksjson::Json::array();
    for (const auto& root : app.settings().roots) {
        struct stat st;
        ksjson::Json entry = ksjson::Json::object();
        entry.set("name", root.name);
        // stat succeeds for a .git file as well as a .git folder, so a root that is itself a
        // worktree also reports true.
        entry.set("git", ::stat((root.path + "/.git").c_str(), &st) == 0);
        roots.push(std::move(entry));
    }
    reply.set("roots", std::move(roots));
    return respondOk(res, std::move(reply));
}

bool create(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const ksjson::Json body = parseBody(req);
    ksdispatch::CreateRequest request;
    request.task = textMember(body, "task");
    request.title = textMember(body, "title");
    request.model = textMember(body, "model");
    request.root = rootPathFor(app, textMember(body, "root"));
    // Each fallback is the request's own default, so a member missing from the body leaves the
    // manager's default in place.
    request.worktree = flagMember(body, "worktree", request.worktree);
    request.plan = flagMember(body, "plan", request.plan);
    request.tries = countMember(body, "tries", request.tries);
    request.mode = textMember(body, "mode", request.mode);
    // Any mode isPermissionMode rejects, an empty one included, becomes acceptEdits instead of
    // failing the request.
    if (!isPermissionMode(request.mode)) request.mode = "acceptEdits";

    std::string error;
    // An empty list means nothing was made, and error holds the reason that goes back with a 400;
    // otherwise every returned id is listed.
    const std::vector<std::string> ids = app.dispatch.create(request, error);
    if (ids.empty()) return respondError(res, 400, error);
    ksjson::Json list = ksjson::Json::array();
    for (const auto& id : ids) list.push(id);
    ksjson::Json reply = ksjson::Json::object();
    reply.set("ids", std::move(list));
    return respondOk(res, std::move(reply));
}

bool send(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const ksjson::Json body = parseBody(req);
    std::string error;
    if (!app.dispatch.send(textMember(body, "id"), textMember(body, "text"), error))
        return respondError(res, 400, error);
    return respondOk(res);
}

bool permission(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const ksjson::Json body = parseBody(req);
    const std::string behavior = textMember(body, "behavior");
    // Any other behavior, an absent one included, is refused before anything reaches the task.
    if (behavior != "allow" && behavior != "deny") return respondError(res, 400, "allow or deny");
    ksjson::Json inner = ksjson::Json::object();
    inner.set("behavior", behavior);
    // A denial carries a message, with a default when none was sent; an allow carries
    // updatedInput, which is the sent input only when it is an object and an empty object
    // otherwise.
    if (behavior == "deny")
        inner.set("message", textMember(body, "message", "The user declined this."));
    else
        inner.set("updatedInput", body["input"].isObject() ? body["input"] : ksjson::Json::object());
    // The answer is wrapped with subtype "success" and the caller's requestId, then passed to the
    // manager as dumped JSON text; a refusal by the manager is answered 409.
    ksjson::Json response = ksjson::Json::object();
    response.set("subtype", "success");
    response.set("request_id", textMember(body, "requestId"));
    response.set("response", std::move(inner));

    std::string error;
    if (!app.dispatch.respond(textMember(body, "id"), response.dump(), error)) return respondError(res, 409, error);
    return respondOk(res);
}

bool control(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const ksjson::Json body = parseBody(req);
    const ksjson::Json& request = body["request"];
    const std::string subtype = textMember(request, "subtype");
    // Only these two subtypes are forwarded, and the request object goes through whole as dumped
    // text.
    if (subtype != "set_permission_mode" && subtype != "interrupt") {
        return respondError(res, 400, "unsupported control request");
    }
    std::string error;
    if (!app.dispatch.control(textMember(body, "id"), request.dump(), error)) return respondError(res, 409, error);
    return respondOk(res);
}

bool stop(App& app, const ksnet::Request& req, ksnet::Response& res) {
    std::string error;
    if (!app.dispatch.stop(textMember(parseBody(req), "id"), error)) return respondError(res, 400, error);
    return respondOk(res);
}

bool diff(App& app, const ksnet::Request& req, ksnet::Response& res) {
    std::string error;
    // The id comes from the query parameters, not the body; any result that is not an object
    // counts as failure.
    ksjson::Json result = app.dispatch.diff(req.param("id"), error);
    if (!result.isObject()) return respondError(res, 400, error);
    return respondOk(res, std::move(result));
}

// A merge or discard that went through, with what it left in place (a file
// system mounted inside the task's checkout) when it left anything.
bool respondWithNote(ksnet::Response& res, const std::string& note) {
    // With nothing left in place the reply is a plain success; otherwise it gains a "note" field.
    if (note.empty()) return respondOk(res);
    ksjson::Json fields = ksjson::Json::object();
    fields.set("note", note);
    return respondOk(res, std::move(fields));
}

bool merge(App& app, const ksnet::Request& req, ksnet::Response& res) {
    std::string error, note;
    // A refused merge is answered 409, while a refused discard below is answered 400.
    if (!app.dispatch.merge(textMember(parseBody(req), "id"), error, &note)) return respondError(res, 409, error);
    return respondWithNote(res, note);
}

bool discard(App& app, const ksnet::Request& req, ksnet::Response& res) {
    std::string error, note;
    if (!app.dispatch.discard(textMember(parseBody(req), "id"), error, &note)) return respondError(res, 400, error);
    return respondWithNote(res, note);
}

bool limit(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const ksjson::Json body = parseBody(req);
    // The manager's lock comes before the settings lock: apply, then save.
    app.dispatch.setMaxRunning(countMember(body, "limit", ksdispatch::kDefaultLimit));
    // The limit is read back because the manager may bound the requested value, so the saved
    // setting is the value actually applied.
    const int now = app.dispatch.limit();
    std::string saveError;
    app.changeSettings([now](ksws::Config& c) {
        // The claude member is replaced by an empty object when it is anything else, so that set
        // has an object to write into.
        if (!c.claude.isObject()) c.claude = ksjson::Json::object();
        c.claude.set("dispatchLimit", now);
    }, &saveError);
    // The new limit is already in force even when saving fails; only the stored setting is
    // missing, and the caller gets a 500.
    if (!saveError.empty()) return respondError(res, 500, saveError);
    return respondOk(res);
}

}  // namespace

// Makes every dispatch route in kRoutes reachable through the app's router.
void registerDispatchRoutes(App& app) { registerRoutes(app, kRoutes); }
