#include "events.h"

#include "update.h"

namespace {

ksjson::Json eventOfType(const char* type) {
    ksjson::Json event = ksjson::Json::object();
    event.set("type", type);
    return event;
}

}  // namespace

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
    if (stats.type != ksjson::Json::Null) event.set("stats", stats);
    return event;
}

ksjson::Json fsChangedEvent(const ksjson::Json& paths, size_t count) {
    ksjson::Json event = eventOfType("fs.changed");
    event.set("paths", paths);
    event.set("count", static_cast<double>(count));
    return event;
}

ksjson::Json updateStatusJson(const ksupdate::Status& s) {
    ksjson::Json status = ksjson::Json::object();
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
