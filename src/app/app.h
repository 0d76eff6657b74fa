// The application object: one per process, built by main, owning every
// module. Route handlers, module callbacks and window callbacks capture it
// by reference.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "agent.h"
#include "claude_run.h"
#include "discord.h"
#include "dispatch.h"
#include "github.h"
#include "indexer.h"
#include "json.h"
#include "lsp.h"
#include "net.h"
#include "own_folder.h"
#include "terminal.h"
#include "update.h"
#include "watcher.h"
#include "workspace.h"

namespace kswin {
struct Host;
}

// The program's version, as --version prints it and /api/state reports it.
constexpr const char* kVersion = "0.2.5";

// The largest interface state that /api/ui-state stores; a larger file is
// none of the interface's and is never read.
constexpr std::size_t kMaxUiStateBytes = 524288;  // 512 KiB

// One git repository behind the workspace roots.
struct RepoEntry {
    std::string name;      // the root that led to it
    std::string repoRoot;  // top folder of the working tree
};

// Lock order, outermost first; a thread holding one takes only locks further
// down:
//   watcherMutex
//   copyMutex, uiStateMutex, pendingOpenMutex
//   the modules' own locks (tasks, terminals, language servers, agent, ...)
//   settingsMutex (innermost)
// No module calls a callback, publishes an event, writes to a child's pipe
// or stops a child while holding its own lock: it copies what it needs under
// the lock and acts after releasing it.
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
    std::string configPath;  // full path of kestrova.json, as the user knows it
    // The folder of kestrova.json and ui-state.json as start-up checked it;
    // without one (settings beside the program, the tests' application) the
    // folder of configPath is checked at each use as a way's folders are.
    ksutil::OwnFolder settingsFolder;
    // Guarded by settingsMutex. Set at start-up when kestrova.json could be
    // neither loaded nor moved aside: it may hold the user's only copy of
    // the settings, so nothing is saved over it until it is gone.
    bool settingsFileKept = false;
    ksupdate::Updater updater;
    ksdiscord::Presence presence;
    kslsp::Manager lsp;
    ksgh::Locator gh;
    std::vector<RepoEntry> repos;
    std::function<void(const std::vector<std::string>&)> onFsChanged;
    std::mutex pendingOpenMutex;
    std::vector<ksjson::Json> pendingOpens;  // guarded by pendingOpenMutex
    // The watcher has no lock of its own: restarts from several threads
    // (watchRoots) and the close hook's stop take turns on this one.
    std::mutex watcherMutex;
    // Overlapping writes of ui-state.json from several connection threads
    // go one at a time; each replaces the file whole through a rename, so a
    // read never sees half a write.
    std::mutex uiStateMutex;
    // Copies into the workspace (import, duplicate) go one at a time, so
    // that two of them into one folder never pick the same free name.
    std::mutex copyMutex;
    // Time limits of the one-shot Claude requests and blueprint steps.
    ClaudeLimits claudeLimits;

    App() = default;
    // Ends an index run still going: its crawl calls into the watcher and
    // its events go out through the server, both destroyed before the index.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // A copy of the settings, taken under settingsMutex.
    ksws::Config settings() const;
    // Changes the settings under settingsMutex, saves them and keeps the
    // change; returns the settings as they now are. `change` must take no
    // lock; it may also change `repos`, which shares the lock. A `change`
    // that returns false leaves the settings as they were and saves nothing.
    // A change whose save fails still holds in memory for the rest of the
    // run (the next save that succeeds writes it); `saveError`, when given,
    // then receives the reply text for it, and stays untouched otherwise.
    // A change that leaves the settings as they were writes nothing, so a
    // file nobody may write answers such calls without an error.
    template <typename F>
    ksws::Config changeSettings(F&& change, std::string* saveError = nullptr) {
        std::lock_guard<std::mutex> lock(settingsMutex);
        ksws::Config c = workspace.config;
        if constexpr (std::is_same_v<decltype(change(c)), bool>) {
            if (!change(c)) return workspace.config;
        } else {
            change(c);
        }
        if (c.toJson().dump() == workspace.config.toJson().dump()) return c;
        workspace.config = c;
        saveSettingsLocked(saveError);
        return c;
    }
    // Writes the settings to configPath; the caller holds settingsMutex.
    // False, with the reply text in `saveError` (when given), when they
    // could not be saved, or may not be: while settingsFileKept holds and
    // something still stands at configPath.
    bool saveSettingsLocked(std::string* saveError = nullptr);
    // "could not save the settings: " and the system's text for err.
    static std::string settingsSaveError(int err);
    // The interface's own state file, beside the settings file.
    std::string uiStatePath() const;
    // The file `name` of the settings folder as it stands now, a link there
    // judged as ksutil::ownFile judges it: the path to read or write it by.
    ksutil::OwnFile settingsFile(const std::string& name, bool create) const;
    // Sends one event (a JSON object with a "type" member) to every
    // WebSocket client, serialised compactly. The one path of events to the
    // interface; events.h builds the application's own.
    void publish(const ksjson::Json& event);

    // The name of the root whose folder is path, adding it when needed.
    // `saveError` as for changeSettings.
    std::string ensureRoot(const std::string& path, bool& added, std::string* saveError = nullptr);
    // Opens files and folders in the interface ("open.request"); with queue
    // the targets also wait for the next /api/state. `saveError` receives
    // the reply text when a root was added but the settings not saved.
    void requestOpen(const std::vector<std::string>& paths, bool queue, std::string* saveError = nullptr);
    // Restarts the watcher on all roots with onFsChanged.
    void watchRoots();
    // Gives the index the roots and starts a full run.
    void startIndex();
    // Path of the first root named name, "" when no root bears it.
    std::string rootPath(const std::string& name) const;
    // repoRoot of the entry named name, else of the first entry, else "".
    std::string repoRootFor(const std::string& name) const;
    // A copy of repos, taken under settingsMutex.
    std::vector<RepoEntry> repoList() const;
    // A Workspace on a copy of the current roots, for path look-ups and file
    // work outside settingsMutex (the file operations read only the roots).
    ksws::Workspace workspaceCopy() const;
    // A workspace path ("root" or "root/inside/it") as the canonical
    // absolute path inside its root; false, with abs untouched, for a path
    // that names no root or leaves it. The file system is asked outside
    // settingsMutex.
    bool resolveInside(const std::string& path, std::string& abs) const;
};

// The live window host, null while there is none. Written only by main.
extern std::atomic<kswin::Host*> g_host;

// The close hook: stops the watcher, the Claude session, the background
// tasks, the terminals, the language servers, the presence and the server,
// in that order. Every step may be repeated.
void stopAll(App& app);
// Ends the children of running requests, then stops the server (closing
// connections and waiting for running handlers).
void stopServer(App& app);

// The file-change bridge: updates the index for each path of a batch and
// sends "fs.changed".
void handleFsChanges(App& app, const std::vector<std::string>& paths);
// The updater's channel: beta when the updateChannel setting is exactly
// "beta", else stable.
void applyUpdateChannel(App& app, const ksws::Config& settings);
