/*
 * Builds each JSON event pushed to the interface as an object whose "type" names it, plus that
 * event's fields. Most builders start from `eventOfType`. Background tasks use `taskEvent` for
 * id-keyed events, language servers use `serverEvent`, and session-wide events use `sessionEvent`.
 * The window and update builders instead reuse the object returned as an API reply and add "type"
 * to it, so the reply and the event carry the same fields.
 */
#include "events.h"

#include "update.h"
#include "util.h"

namespace {

// The common base: an object holding only "type".
ksjson::Json eventOfType(const char* type) {
    ksjson::Json event = ksjson::Json::object();
    event.set("type", type);
    return event;
}

}  // namespace

// "ok" and "frameless" are constant here; only "maximized" and "active" vary.
ksjson::Json windowStateJson(bool maximized, bool active) {
    ksjson::Json state = ksjson::Json::object();
    state.set("ok", true);
    state.set("frameless", false);
    state.set("maximized", maximized);
    state.set("active", active);
    return state;
}

ksjson::Json windowStateEvent(bool maximized, bool active) {
    // The same object as the state reply, with "type" added last.
    ksjson::Json event = windowStateJson(maximized, active);
    event.set("type", "window.state");
    return event;
}

ksjson::Json browserEventFromReport(const std::string& report) {
    ksjson::Json event = ksjson::Json::parse(report);
    // "type" is set after parsing, on whatever the report held.
    event.set("type", "browser.event");
    return event;
}

ksjson::Json dragStateEvent(bool active) {
    ksjson::Json event = eventOfType("drag.state");
    event.set("active", active);
    return event;
}

ksjson::Json dragOverEvent(int x, int y) {
    ksjson::Json event = eventOfType("drag.over");
    event.set("x", x);
    event.set("y", y);
    return event;
}

ksjson::Json filesDroppedEvent(const std::vector<std::string>& paths, int x, int y) {
    ksjson::Json list = ksjson::Json::array();
    // Each path is converted by `toPosixPath` before it is listed.
    for (const std::string& path : paths) list.push(ksutil::toPosixPath(path));
    ksjson::Json event = eventOfType("files.dropped");
    event.set("paths", std::move(list));
    event.set("x", x);
    event.set("y", y);
    return event;
}

ksjson::Json openRequestEvent(const ksjson::Json& targets, bool rootsChanged) {
    ksjson::Json event = eventOfType("open.request");
    event.set("targets", targets);
    event.set("rootsChanged", rootsChanged);
    return event;
}

ksjson::Json indexProgressEvent(const std::string& phase, int done, int total,
                                const ksjson::Json& stats) {
    ksjson::Json event = eventOfType("index.progress");
    event.set("phase", phase);
    event.set("done", done);
    event.set("total", total);
    // A Null `stats` leaves the key out entirely rather than sending null.
    if (stats.type != ksjson::Json::Null) event.set("stats", stats);
    return event;
}

ksjson::Json fsChangedEvent(const ksjson::Json& paths, size_t count) {
    ksjson::Json event = eventOfType("fs.changed");
    event.set("paths", paths);
    // The size_t count is cast to double before being set, as are the size, progress and lastCheck
    // fields of the update status below.
    event.set("count", static_cast<double>(count));
    return event;
}

ksjson::Json updateStatusJson(const ksupdate::Status& s) {
    ksjson::Json status = ksjson::Json::object();
    // The state is sent as its name from `stateName`, not as a number.
    status.set("state", ksupdate::stateName(s.state));
    status.set("currentVersion", s.currentVersion);
    status.set("version", s.version);
    status.set("notes", s.notes);
    status.set("size", static_cast<double>(s.size));
    status.set("published", s.published);
    status.set("progress", static_cast<double>(s.progress));
    status.set("error", s.error);
    status.set("lastCheck", static_cast<double>(s.lastCheck));
    return status;
}

// Built like `windowStateEvent`: the status reply plus "type".
ksjson::Json updateStateEvent(const ksupdate::Status& s) {
    ksjson::Json event = updateStatusJson(s);
    event.set("type", "update.state");
    return event;
}

ksjson::Json terminalDataEvent(const std::string& id, const std::string& data) {
    ksjson::Json event = eventOfType("terminal.data");
    event.set("id", id);
    event.set("data", data);
    return event;
}

ksjson::Json terminalExitEvent(const std::string& id, int code) {
    ksjson::Json event = eventOfType("terminal.exit");
    event.set("id", id);
    event.set("code", code);
    return event;
}

// ---- background tasks, language servers and the Claude session --------

namespace {

// Gives {"type", "id", key: text}. For example, `dispatchLineEvent("t1", "x")` gives type
// "dispatch.event", id "t1" and line "x".
ksjson::Json taskEvent(const char* type, const std::string& id, const char* key, const std::string& text) {
    ksjson::Json event = eventOfType(type);
    event.set("id", id);
    event.set(key, text);
    return event;
}

// The value is moved into the event, so a large message body handed in by value is not copied
// again.
ksjson::Json serverEvent(const char* type, const std::string& server, const char* key, ksjson::Json value) {
    ksjson::Json event = eventOfType(type);
    event.set("server", server);
    event.set(key, std::move(value));
    return event;
}

// For events with no id: "type" and one keyed value.
ksjson::Json sessionEvent(const char* type, const char* key, ksjson::Json value) {
    ksjson::Json event = eventOfType(type);
    event.set(key, std::move(value));
    return event;
}

}  // namespace

// A task's state is keyed by its whole task object, so it uses the id-less helper under "task".
ksjson::Json dispatchStateEvent(const ksjson::Json& task) { return sessionEvent("dispatch.state", "task", task); }

ksjson::Json dispatchLineEvent(const std::string& id, const std::string& line) {
    return taskEvent("dispatch.event", id, "line", line);
}

ksjson::Json dispatchStderrEvent(const std::string& id, const std::string& text) {
    return taskEvent("dispatch.stderr", id, "text", text);
}

ksjson::Json lspMessageEvent(const std::string& server, std::string message) {
    // The message is moved all the way through `serverEvent` into the event.
    return serverEvent("lsp.message", server, "message", std::move(message));
}

ksjson::Json lspExitEvent(const std::string& server, int code) { return serverEvent("lsp.exit", server, "code", code); }

ksjson::Json agentLineEvent(std::string line) { return sessionEvent("agent.event", "line", std::move(line)); }

ksjson::Json agentStderrEvent(const std::string& text) { return sessionEvent("agent.stderr", "text", text); }

// Gives {"type": "agent.exit", "code": code}.
ksjson::Json agentExitEvent(int code) { return sessionEvent("agent.exit", "code", code); }
