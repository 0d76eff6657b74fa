// An application object on a temporary settings folder, with every route
// registered on a real server on 127.0.0.1 (a free port, a fresh session
// token) and no window: routes that need the window answer 503.
#pragma once

#include "allowance.h"
#include "app.h"
#include "fixture.h"
#include "http_client.h"
#include "ws_client.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kstest {

// Settings text with one workspace root.
std::string settingsWithRoot(const std::string& name, const std::string& path);

class AppFixture {
public:
    // settingsJson, when not empty, is written to kestrova.json before the
    // settings are loaded (otherwise the defaults are written, as at a first
    // start).
    explicit AppFixture(const std::string& settingsJson = "");
    // prepare lays out the settings folder (kestrova.json and what lies
    // beside it) before the settings are loaded.
    explicit AppFixture(const std::function<void(TempDir&)>& prepare);
    ~AppFixture();
    AppFixture(const AppFixture&) = delete;
    AppFixture& operator=(const AppFixture&) = delete;

    App& app() { return *app_; }
    // The settings folder (holds kestrova.json and ui-state.json); also a
    // place for the test's own files.
    TempDir& dir() { return dir_; }
    int port() const { return port_; }
    const std::string& token() const { return token_; }
    std::string configPath() const { return dir_.at("kestrova.json"); }

    // One request on a fresh connection, with the token in the
    // x-kestrova-token header.
    HttpReply request(const std::string& method, const std::string& path, const std::string& body = "",
                      std::map<std::string, std::string> headers = {});
    HttpReply get(const std::string& path) { return request("GET", path); }
    HttpReply post(const std::string& path, const std::string& body) { return request("POST", path, body); }
    // Opens a WebSocket with the session token.
    bool connectWs(WsClient& ws);
    // How many WebSockets the server holds open.
    size_t openWebSockets();
    // Waits for the next pushed event of the given "type" and returns its
    // text ("" on time-out).
    static std::string waitForEvent(WsClient& ws, const std::string& type, int timeoutMs = kWaitMs);

    // Stops everything the fixture started (repeatable); the destructor
    // calls it.
    void shutdown();

private:
    TempDir dir_;
    std::unique_ptr<App> app_;
    int port_ = 0;
    std::string token_;
    bool down_ = false;
};

}  // namespace kstest
