// The application object: one per process, built by main, owning every
// module. Route handlers, module callbacks and window callbacks capture it
// by reference.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent.h"
#include "discord.h"
#include "dispatch.h"
#include "indexer.h"
#include "json.h"
#include "lsp.h"
#include "net.h"
#include "terminal.h"
#include "update.h"
#include "watcher.h"
#include "workspace.h"

namespace kswin {
struct Host;
}

// The program's version, as --version prints it and /api/state reports it.
constexpr const char* kVersion = "0.2.5";

// One git repository behind the workspace roots.
struct RepoEntry {
    std::string name;      // the root that led to it
    std::string repoRoot;  // top folder of the working tree
};

struct App {
    // Guards workspace.config and repos. Innermost lock: code holding it
    // takes no other lock and calls nothing that takes it again.
    mutable std::mutex settingsMutex;
    ksws::Workspace workspace;
    ksindex::Index index;
    ksterm::Manager terminals;
    ksagent::Session agent;
    // Held by the agent routes around starting and stopping agent, so that
    // two requests never start (or start and stop) it at once.
    std::mutex agentMutex;
    ksdispatch::Manager dispatch;
    kswatch::Watcher watcher;
    ksnet::Server server;
    std::string configPath;  // full path of kestrova.json
    ksupdate::Updater updater;
    ksdiscord::Presence presence;
    kslsp::Manager lsp;
    std::vector<RepoEntry> repos;
    std::function<void(const std::vector<std::string>&)> onFsChanged;
    std::mutex pendingOpenMutex;
    std::vector<ksjson::Json> pendingOpens;  // guarded by pendingOpenMutex

    App() = default;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // A copy of the settings, taken under settingsMutex.
    ksws::Config settings() const;
    // Changes the settings under settingsMutex, saves them and keeps the
    // change; returns the settings as changed. `change` must take no lock.
    template <typename F>
    ksws::Config changeSettings(F&& change) {
        std::lock_guard<std::mutex> lock(settingsMutex);
        ksws::Config c = workspace.config;
        change(c);
        workspace.config = c;
        workspace.saveConfig(configPath);
        return c;
    }
    // Sends one event (a JSON object with a "type" member) to every
    // WebSocket client, serialised compactly.
    void publish(const ksjson::Json& event);

    // The name of the root whose folder is path, adding it when needed.
    std::string ensureRoot(const std::string& path, bool& added);
    // Opens files and folders in the interface ("open.request"); with queue
    // the targets also wait for the next /api/state.
    void requestOpen(const std::vector<std::string>& paths, bool queue);
    // Restarts the watcher on all roots with onFsChanged.
    void watchRoots();
    // Gives the index the roots and starts a full run.
    void startIndex();
    // repoRoot of the entry named name, else of the first entry, else "".
    std::string repoRootFor(const std::string& name) const;
    // The terminal events "terminal.data" and "terminal.exit".
    void pushTerminalOutput(const std::string& id, const std::string& data);
    void pushTerminalExit(const std::string& id, int code);
};

// The live window host, null while there is none. Written only by main.
extern std::atomic<kswin::Host*> g_host;

// Path of the first root named name, else of the first root, else "".
std::string rootPathFor(App& app, const std::string& name);

// The close hook: stops the watcher, the Claude session, the background
// tasks, the terminals, the language servers, the presence and the server,
// in that order. Every step may be repeated.
void stopAll(App& app);
// Ends the children of running requests, then stops the server (closing
// connections and waiting for running handlers).
void stopServer(App& app);

// The JSON value of a request body; anything that is not one valid JSON
// value gives an empty Object.
ksjson::Json parseBody(const ksnet::Request& request);
// Status 200, JSON content type, body {"ok":true}, no extra headers.
void respondOk(ksnet::Response& response);

// Serialises an event compactly and sends it to every WebSocket client.
void broadcastJson(App& app, const ksjson::Json& event);
// The file-change bridge: updates the index for each path of a batch and
// sends "fs.changed".
void handleFsChanges(App& app, const std::vector<std::string>& paths);
// The updater's status callback: sends "update.state".
void broadcastUpdateState(App& app, const ksupdate::Status& status);
// Beta when the updateChannel setting is exactly "beta", else stable.
void applyUpdateChannel(App& app);

// Registers /vendor/ (without the token) and every /api/ route, and points
// the language servers' events at the WebSocket clients.
void registerAllRoutes(App& app, const std::string& vendorDir);

// Shell routes registered by registerDispatchRoutes.
bool routeArtifactOpen(App& app, const ksnet::Request& req, ksnet::Response& res);
bool routeBrowser(App& app, const ksnet::Request& req, ksnet::Response& res);
bool routeWindow(App& app, const ksnet::Request& req, ksnet::Response& res);

// ---- start-up helpers (used by main) -----------------------------------

struct CommandLine {
    enum class Action { Run, Version, VerifyManifest };
    Action action = Action::Run;
    bool registerShell = false;
    bool unregisterShell = false;
    bool quiet = false;
    std::string manifestPath;   // with Action::VerifyManifest
    std::string signaturePath;  // with Action::VerifyManifest
    std::vector<std::string> paths;  // files and folders to open, in order
};

// Reads the arguments after the program name, in order.
CommandLine parseCommandLine(const std::vector<std::string>& args);
// The base folder of relative paths: OWD when set and non-empty, else the
// current folder ("" when that cannot be read).
std::string startupBaseFolder();
// Every non-empty path not beginning with "/" made absolute (lexically)
// against base; unchanged when base is empty.
std::vector<std::string> resolvePaths(const std::vector<std::string>& paths,
                                      const std::string& base);
// The manifest check: 0 "signature ok", 1 "signature BAD", 2 unreadable
// (nothing to print). line receives what to print.
int verifyManifestFiles(const std::string& manifestPath, const std::string& signaturePath,
                        const std::string& publicKey, std::string& line);

// The folders start-up works with.
struct StartupFolders {
    std::string program;   // where the executable lies
    std::string app;       // holds web and vendor
    std::string web;
    std::string vendor;
    std::string settings;  // holds kestrova.json
    std::string session;   // holds session-url.txt
    bool flat = true;      // the application folder is the program folder
};
// Folder of /proc/self/exe, "." when the link cannot be read.
std::string programFolder();
StartupFolders findStartupFolders(const std::string& programDir);

// Loads kestrova.json, or writes the defaults when it cannot be loaded.
void loadSettings(App& app, const std::string& programDir);
// Starts the server on bridgePort when it lies in 1024..65535, else (or when
// that fails) on any free port, and saves a port that differs. 0 when
// nothing can be bound.
int startServer(App& app);
// One entry per distinct working tree behind the roots, in settings order.
void buildRepos(App& app);
// Presence and updater, as the settings ask.
void startPresence(App& app);
void startUpdater(App& app, const std::string& programDir);

struct InstallInfo {
    ksupdate::InstallKind kind = ksupdate::InstallKind::None;
    std::string target;
};
InstallInfo detectInstall(const std::string& programDir);

// Writes url as the whole content of folder/session-url.txt, mode 0600.
bool writeSessionUrl(const std::string& folder, const std::string& url);
// The window icon: the application's own, the installed one, or "".
std::string findIconPath(const std::string& appDir);
// Ends a running index run and waits for its thread.
void finishIndex(App& app);
