// Routes of the language servers: the catalogue with what is installed and
// running, start, send, stop and the error-output tail. Servers speak back
// through the "lsp.message" and "lsp.exit" events.
#include "routes.h"

#include "app.h"
#include "json.h"
#include "lsp.h"
#include "net.h"
#include "request.h"
#include "util.h"

namespace {

constexpr const char* kNotRunning = "the language server is not running";
constexpr const char* kNotReading = "the language server is not reading its input";
constexpr const char* kNotObject = "the message is not a JSON object";

std::string tooLargeText() {
    return "the message is too large for the language server's input (over " +
           std::to_string(ksproc::kInputQueueCap >> 20) + " MiB)";
}

// The languageServers setting's command line for the id, or "".
std::string customCommand(const ksws::Config& config, const std::string& id) {
    return textMember(config.languageServers, id);
}

bool lspServers(App& app, const ksnet::Request&, ksnet::Response& res) {
    const ksws::Config config = app.settings();
    ksjson::Json list = ksjson::Json::array();
    for (const kslsp::ServerSpec& spec : kslsp::knownServers()) {
        std::string path = customCommand(config, spec.id);
        bool available = !path.empty();
        if (!available) {
            std::string commandLine;
            available = kslsp::resolve(spec, commandLine, path);
        }
        ksjson::Json languages = ksjson::Json::array();
        for (const std::string& language : spec.languages) languages.push(language);
        ksjson::Json item = ksjson::Json::object();
        item.set("id", spec.id);
        item.set("name", spec.name);
        item.set("languages", std::move(languages));
        item.set("available", available);
        item.set("path", ksjson::Json(std::move(path)));
        item.set("running", app.lsp.running(spec.id));
        item.set("install", spec.install);
        item.set("homepage", spec.homepage);
        list.push(std::move(item));
    }
    ksjson::Json fields = ksjson::Json::object();
    fields.set("servers", std::move(list));
    return respondOk(res, std::move(fields));
}

bool lspStart(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const ksjson::Json body = parseBody(req);
    const std::string id = textMember(body, "server");
    if (flagMember(body, "restart")) app.lsp.stop(id);
    const ksws::Config config = app.settings();
    const std::string cwd = config.roots.empty() ? std::string() : config.roots.front().path;
    std::string error;
    if (!app.lsp.ensure(id, cwd, customCommand(config, id), error)) return respondError(res, 400, error);
    return respondOk(res);
}

bool lspSend(App& app, const ksnet::Request& req, ksnet::Response& res) {
    // A message that cannot be read whole (a number beyond a double, nesting
    // past the limit) is refused with the reason: relaying what was left of
    // it would change it.
    bool ok = false;
    ksjson::ParseError why;
    const ksjson::Json body = ksjson::Json::parse(req.body, &ok, &why);
    if (!ok) return respondError(res, 400, "the message is not valid JSON: " + why.text());
    const ksjson::Json& message = body["message"];
    if (!message.isObject()) return respondError(res, 400, kNotObject);
    switch (app.lsp.send(textMember(body, "server"), message.dump())) {
    case ksproc::InputResult::Queued: return respondOk(res);
    case ksproc::InputResult::Full: return respondError(res, 500, kNotReading);
    case ksproc::InputResult::TooLarge: return respondError(res, 413, tooLargeText());
    case ksproc::InputResult::Closed: break;
    }
    return respondError(res, 409, kNotRunning);
}

bool lspStop(App& app, const ksnet::Request& req, ksnet::Response& res) {
    app.lsp.stop(textMember(parseBody(req), "server"));
    return respondOk(res);
}

bool lspLog(App& app, const ksnet::Request& req, ksnet::Response& res) {
    ksjson::Json fields = ksjson::Json::object();
    // The tail is cut at a byte count and may split a character.
    fields.set("log", ksutil::validUtf8(app.lsp.log(req.param("server"))));
    return respondOk(res, std::move(fields));
}

}  // namespace

void registerLspRoutes(App& app) {
    static const RouteEntry kRoutes[] = {
        {"/api/lsp/servers", lspServers},
        {"/api/lsp/start", lspStart},
        {"/api/lsp/send", lspSend},
        {"/api/lsp/stop", lspStop},
        {"/api/lsp/log", lspLog},
    };
    registerRoutes(app, kRoutes);
}
