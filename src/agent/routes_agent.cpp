// Routes of the interactive Claude session (App::agent): start it, chat with
// it, steer it, answer its permission requests, interrupt and stop it. Its
// output reaches the interface unread as "agent.event", "agent.stderr" and
// "agent.exit", through the callbacks start-up installs.
#include "routes.h"

#include "agent.h"
#include "app.h"
#include "json.h"
#include "net.h"
#include "request.h"
#include "util.h"

namespace {

// Sent with status 409 by every route that needs the session running except start and stop, both
// of which work whether or not a session runs.
constexpr const char* kNotRunning = "the Claude session is not running";
constexpr const char* kWriteFailed = "could not write to the Claude session";
// Used for a Full queue, which the reply below takes to mean the program has stopped reading.
constexpr const char* kNotReading = "Claude is not reading its input";

// The reply to a line queued for the program: a full queue means the
// program has stopped reading; a line over the queue's cap can never go.
bool respondWritten(ksnet::Response& res, ksproc::InputResult result, ksjson::Json fields = ksjson::Json::object()) {
    // Only Queued yields a success reply, with the caller's fields such as the control request id;
    // the other results drop those fields.
    switch (result) {
    case ksproc::InputResult::Queued: return respondOk(res, std::move(fields));
    case ksproc::InputResult::Full: return respondError(res, 500, kNotReading);
    case ksproc::InputResult::TooLarge:
        // The cap is shown in whole MiB, rounded down by the shift: a cap of 8,388,608 bytes would
        // read "over 8 MiB".
        return respondError(res, 413, "the message is too large for Claude's input (over " +
                                          std::to_string(ksproc::kInputQueueCap >> 20) + " MiB)");
    // Closed leaves the switch and falls through to the generic write failure below.
    case ksproc::InputResult::Closed: break;
    }
    return respondError(res, 500, kWriteFailed);
}

bool start(App& app, const ksnet::Request& req, ksnet::Response& res);
bool send(App& app, const ksnet::Request& req, ksnet::Response& res);
bool control(App& app, const ksnet::Request& req, ksnet::Response& res);
bool permission(App& app, const ksnet::Request& req, ksnet::Response& res);
bool interrupt(App& app, const ksnet::Request& req, ksnet::Response& res);
bool stop(App& app, const ksnet::Request& req, ksnet::Response& res);
bool status(App& app, const ksnet::Request& req, ksnet::Response& res);

// Registered with the app by registerAgentRoutes at the end of the file.
const RouteEntry kRoutes[] = {
    {"/api/agent/start", start},
    {"/api/agent/send", send},
    {"/api/agent/control", control},
    {"/api/agent/permission", permission},
    {"/api/agent/interrupt", interrupt},
    {"/api/agent/stop", stop},
    {"/api/agent/status", status},
};

// The session record of an interactive start: the first root as working
// folder, the other roots and the configured extra folders as --add-dir,
// model and mode from the body when it names them, else from the settings.
ksagent::StartOptions interactiveOptions(const ksws::Config& settings, const ksjson::Json& body) {
    const ksjson::Json& claude = settings.claude;
    ksagent::StartOptions o;
    o.command = resolveClaudeCommand(settings.claudeCommand);
    // With no roots the working folder stays empty, and no root is added as --add-dir either.
    o.cwd = settings.roots.empty() ? std::string() : settings.roots.front().path;
    for (const auto& root : settings.roots)
        if (root.path != o.cwd) o.addDirs.push_back(root.path);
    for (const auto& item : claude["additionalDirectories"].asArray()) {
        const std::string dir = ksutil::trim(item.asString());
        if (dir.empty()) continue;
        // A relative entry is the program's to resolve, against its own folder.
        const std::string seen = dir[0] == '/' || o.cwd.empty() ? dir : ksutil::pathJoin(o.cwd, dir);
        // Existence is tested on the joined path, but the entry goes on as written; missing or
        // blank folders are dropped without notice.
        if (ksutil::dirExists(seen)) o.addDirs.push_back(dir);
    }
    // A model member in the body wins even when it is empty; "default" is cleared so it is handled
    // as if no model was named.
    o.model = body.has("model") ? textMember(body, "model") : textMember(claude, "model");
    if (o.model == "default") o.model.clear();
    if (body.has("permissionMode"))
        o.permissionMode = textMember(body, "permissionMode");
    else
        o.permissionMode = textMember(claude, "permissionMode", o.permissionMode);
    // Any unknown mode, from the body or the settings, falls back to acceptEdits.
    if (!isPermissionMode(o.permissionMode)) o.permissionMode = "acceptEdits";
    o.resume = textMember(body, "resume");
    o.extraArgs = claudeArguments(claude);
    return o;
}

bool start(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const ksjson::Json body = parseBody(req);
    const std::string resume = textMember(body, "resume");
    // The id is checked before the lock is taken, so a bad id never waits on a running start or
    // stop.
    if (!resume.empty() && !ksagent::isConversationId(resume))
        return respondError(res, 400, ksagent::kBadConversationId);
    // Start and stop take the same mutex, so a start cannot interleave with a stop or with a
    // second start.
    std::lock_guard<std::mutex> turn(app.agentMutex);
    // A second start is not an error: it reports the live session's id and leaves it untouched.
    if (app.agent.running) {
        ksjson::Json reply = ksjson::Json::object();
        reply.set("alreadyRunning", true);
        reply.set("sessionId", app.agent.sessionId);
        return respondOk(res, reply);
    }
    const ksagent::StartOptions options = interactiveOptions(app.settings(), body);

    // The previous run's threads are finished before the new run starts;
    // the callbacks, installed once at start-up, stay as they are.
    app.agent.closeHandles();

    std::string error;
    // The error text filled in by agent.start becomes the 500 reply.
    if (!app.agent.start(options, error)) return respondError(res, 500, error);
    ksjson::Json reply = ksjson::Json::object();
    reply.set("cwd", options.cwd);
    reply.set("executable", options.command);
    return respondOk(res, reply);
}

bool send(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const ksjson::Json body = parseBody(req);
    const std::string text = textMember(body, "text");
    ksjson::Json content = ksjson::Json::array();
    // Images with no data or a media type outside PNG, JPEG, GIF and WebP are skipped without an
    // error.
    for (const auto& image : body["images"].asArray()) {
        const std::string type = textMember(image, "mediaType");
        const std::string data = textMember(image, "data");
        if (data.empty() ||
            (type != "image/png" && type != "image/jpeg" && type != "image/gif" && type != "image/webp"))
            continue;
        ksjson::Json source = ksjson::Json::object();
        source.set("data", data);
        source.set("media_type", type);
        source.set("type", "base64");
        ksjson::Json block = ksjson::Json::object();
        block.set("source", std::move(source));
        block.set("type", "image");
        content.push(std::move(block));
    }
    // Checked before the running test, so an empty message gets 400 even when no session runs.
    if (text.empty() && content.size() == 0) return respondError(res, 400, "empty message");
    if (!app.agent.running) return respondError(res, 409, kNotRunning);
    // With images the text block goes last, e.g. one PNG and no text gives [image, text "(see the
    // image)"].
    if (content.size() > 0) {
        ksjson::Json block = ksjson::Json::object();
        block.set("text", text.empty() ? std::string("(see the image)") : text);
        block.set("type", "text");
        content.push(std::move(block));
        return respondWritten(res, app.agent.sendUserContent(content.dump()));
    }
    return respondWritten(res, app.agent.sendUserMessage(text));
}

bool control(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const ksjson::Json body = parseBody(req);
    const ksjson::Json& request = body["request"];
    const std::string subtype = textMember(request, "subtype");
    if (subtype == "set_permission_mode") {
        // Only set_permission_mode has its payload checked; the mode must be a string naming a
        // known permission mode.
        if (!request["mode"].isString() || !isPermissionMode(textMember(request, "mode"))) {
            return respondError(res, 400, "unknown permission mode");
        }
    } else if (subtype != "set_model" && subtype != "initialize" && subtype != "interrupt" &&
               subtype != "get_usage" && subtype != "get_context_usage") {
        // A missing subtype reads as "" and lands here too.
        return respondError(res, 400, "unsupported control request: " + subtype);
    }
    if (!app.agent.running) return respondError(res, 409, kNotRunning);
    std::string id;
    // The third argument is true only for an interrupt request; sendControl fills id, which is
    // returned only when the line was queued.
    const ksproc::InputResult written = app.agent.sendControl(request.dump(), id, subtype == "interrupt");
    ksjson::Json reply = ksjson::Json::object();
    reply.set("requestId", id);
    return respondWritten(res, written, std::move(reply));
}

bool permission(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const ksjson::Json body = parseBody(req);
    const std::string requestId = textMember(body, "requestId");
    const std::string behavior = textMember(body, "behavior");
    // Both members are required; any behavior other than exactly allow or deny is refused.
    if (requestId.empty() || (behavior != "allow" && behavior != "deny")) {
        return respondError(res, 400, "a request id and allow or deny are required");
    }
    if (!app.agent.running) return respondError(res, 409, kNotRunning);
    ksjson::Json answer = ksjson::Json::object();
    answer.set("behavior", behavior);
    if (behavior == "deny") {
        answer.set("message", textMember(body, "message", "The user declined this."));
        // The interrupt member is sent only when it is true, and only with a denial.
        if (flagMember(body, "interrupt")) answer.set("interrupt", true);
    } else {
        // An allow always carries updatedInput, an empty object when the body's input is missing
        // or not an object.
        answer.set("updatedInput", body["input"].isObject() ? body["input"] : ksjson::Json::object());
        if (body["updatedPermissions"].isArray()) answer.set("updatedPermissions", body["updatedPermissions"]);
    }
    // The answer is wrapped as a success control response for the given request id.
    ksjson::Json response = ksjson::Json::object();
    response.set("request_id", requestId);
    response.set("response", std::move(answer));
    response.set("subtype", "success");
    return respondWritten(res, app.agent.sendControlResponse(response.dump()));
}

// No lock is taken here; only the running flag is checked before the interrupt is queued.
bool interrupt(App& app, const ksnet::Request&, ksnet::Response& res) {
    if (!app.agent.running) return respondError(res, 409, kNotRunning);
    return respondWritten(res, app.agent.interrupt());
}

// Replies ok whether or not a session was running.
bool stop(App& app, const ksnet::Request&, ksnet::Response& res) {
    std::lock_guard<std::mutex> turn(app.agentMutex);
    app.agent.stop();
    return respondOk(res);
}

// Reads the running flag and session id without taking agentMutex.
bool status(App& app, const ksnet::Request&, ksnet::Response& res) {
    ksjson::Json reply = ksjson::Json::object();
    reply.set("executable", resolveClaudeCommand(app.settings().claudeCommand));
    reply.set("running", app.agent.running.load());
    reply.set("sessionId", app.agent.sessionId);
    return respondOk(res, reply);
}

}  // namespace

// Adds the seven routes of kRoutes to the app.
void registerAgentRoutes(App& app) { registerRoutes(app, kRoutes); }
