/*
 * Builds an App on the fixture's temporary folder and serves every route on a real local server
 * that the tests can call. The constructor lays out the web and vendor folders, lets the caller
 * add files, loads the settings, sets a random 24-character token, prepares the app and starts the
 * server on a free port. Requests and WebSockets go to that port with the token. shutdown stops
 * everything once, and later fixtures in the same process can still run commands.
 */
#include "app_fixture.h"

#include "allowance.h"

#include "json.h"
#include "proc.h"
#include "startup.h"
#include "util.h"

#include <chrono>
#include <mutex>
#include <stdexcept>

namespace kstest {

std::string settingsWithRoot(const std::string& name, const std::string& path) {
    ksjson::Json root = ksjson::Json::object();
    root.set("name", name);
    root.set("path", path);
    ksjson::Json roots = ksjson::Json::array();
    roots.push(root);
    ksjson::Json settings = ksjson::Json::object();
    settings.set("roots", roots);
    return settings.dump();
}

// The lambda runs inside the delegated constructor, while settingsJson is still alive. An empty
// string writes no file.
AppFixture::AppFixture(const std::string& settingsJson)
    : AppFixture([&settingsJson](TempDir& dir) {
          if (!settingsJson.empty()) dir.write("kestrova.json", settingsJson);
      }) {}

// The order matters: web and vendor exist before prepare, so prepare can fill them, and configPath
// is set before loadSettings reads it. start(0) asks for any free port. If the bind fails, the
// throw means the destructor never runs, so shutdown is not called.
AppFixture::AppFixture(const std::function<void(TempDir&)>& prepare) : app_(new App) {
    dir_.mkdir("web");
    dir_.mkdir("vendor");
    prepare(dir_);
    App& a = *app_;
    a.configPath = configPath();
    loadSettings(a, dir_.path());
    token_ = ksutil::randomToken(24);
    a.server.staticRoot = dir_.at("web");
    a.server.token = token_;
    prepareApp(a, dir_.at("vendor"));
    port_ = a.server.start(0);
    if (port_ == 0) throw std::runtime_error("the test server could not bind");
}

AppFixture::~AppFixture() { shutdown(); }

void AppFixture::shutdown() {
    // down_ turns a second call, such as the destructor after an explicit shutdown, into a no-op.
    if (down_) return;
    down_ = true;
    stopAll(*app_);
    // stopServer ended the children of running requests and refuses new
    // ones; later fixtures in the same process run commands again.
    ksproc::resumeRuns();
    finishIndex(*app_);
}

HttpReply AppFixture::request(const std::string& method, const std::string& path, const std::string& body,
                              std::map<std::string, std::string> headers) {
    // A token the caller set, such as a wrong one, is kept. The map is taken by value, so the
    // caller's copy is left unchanged.
    if (!headers.count("x-kestrova-token")) headers["x-kestrova-token"] = token_;
    return httpRequest(port_, method, path, body, headers, kReplyMs);
}

bool AppFixture::connectWs(WsClient& ws) { return ws.connect(port_, token_); }

size_t AppFixture::openWebSockets() {
    // The client list holds weak pointers. An expired entry, or one whose peer is no longer open,
    // is not counted.
    std::lock_guard<std::mutex> lock(app_->server.clientsMutex);
    size_t open = 0;
    for (const auto& client : app_->server.clients) {
        const auto peer = client.lock();
        if (peer && peer->open) ++open;
    }
    return open;
}

std::string AppFixture::waitForEvent(WsClient& ws, const std::string& type, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // One deadline covers every read, and each read gets only the time left. Text that is not
        // JSON, or has another type, is skipped.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return "";
        std::string text;
        if (!ws.readText(text, static_cast<int>(left))) return "";
        bool ok = false;
        ksjson::Json event = ksjson::Json::parse(text, &ok);
        if (ok && event["type"].asString() == type) return text;
    }
}

}  // namespace kstest
