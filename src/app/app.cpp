#include "app.h"

#include <cerrno>
#include <functional>
#include <vector>


#include "events.h"
#include "proc.h"
#include "shellreg.h"
#include "util.h"

#include <sys/stat.h>

std::atomic<kswin::Host*> g_host{nullptr};

// ---- settings-backed lookups -------------------------------------------

std::string App::rootPath(const std::string& name) const {
    std::lock_guard<std::mutex> lock(settingsMutex);
    return workspace.config.rootPath(name);
}

std::string App::repoRootFor(const std::string& name) const {
    // The repositories are not settings but share their lock.
    std::lock_guard<std::mutex> lock(settingsMutex);
    for (const auto& e : repos)
        if (e.name == name) return e.repoRoot;
    return repos.empty() ? std::string() : repos.front().repoRoot;
}

std::vector<RepoEntry> App::repoList() const {
    std::lock_guard<std::mutex> lock(settingsMutex);
    return repos;
}

ksws::Workspace App::workspaceCopy() const {
    ksws::Workspace ws;
    std::lock_guard<std::mutex> lock(settingsMutex);
    ws.config.roots = workspace.config.roots;
    return ws;
}

bool App::resolveInside(const std::string& path, std::string& abs) const {
    return workspaceCopy().resolveInside(path, abs);
}

// ---- roots and open requests -------------------------------------------

std::string App::settingsSaveError(int err) {
    return "could not save the settings: " + ksutil::errnoText(err != 0 ? err : EIO);
}

ksutil::OwnFile App::settingsFile(const std::string& name, bool create) const {
    if (settingsFolder) return ksutil::ownFile(settingsFolder, name, create);
    const std::string folder = ksutil::dirName(configPath);
    if (create) ksutil::ensureDir(folder, 0700);
    return ksutil::ownFile(ksutil::openWayFolder(folder), name, create);
}

bool App::saveSettingsLocked(std::string* saveError) {
    // Judged afresh at each save: the user may link the file elsewhere.
    const ksutil::OwnFile file = settingsFile(ksutil::baseName(configPath), true);
    if (!file) {
        if (saveError) *saveError = "could not save the settings: " + file.error;
        return false;
    }
    if (settingsFileKept) {
        struct stat st;
        if (::lstat(file.path.c_str(), &st) == 0 || errno != ENOENT) {
            if (saveError)
                *saveError = "could not save the settings: " + configPath +
                             " could not be loaded and is kept as it is; remove it, or fix it and restart";
            return false;
        }
        // The user removed it: the settings of this run may take its place.
        settingsFileKept = false;
    }
    int err = 0;
    if (workspace.saveConfig(file.path, &err)) return true;
    if (saveError) *saveError = settingsSaveError(err);
    return false;
}

std::string App::uiStatePath() const { return ksutil::pathJoin(ksutil::dirName(configPath), "ui-state.json"); }

std::string App::ensureRoot(const std::string& path, bool& added, std::string* saveError) {
    added = false;
    std::string target = ksutil::canonical(path);
    std::string name;
    // The look-up and the addition are one change, so two requests for one
    // folder add it once.
    changeSettings([&](ksws::Config& c) {
        for (const auto& r : c.roots) {
            if (ksutil::canonical(r.path) == target) {
                name = r.name;
                // Opened again: the folder that stands there now is the one
                // its writes go to (the device is no setting to save).
                for (ksindex::Root& kept : workspace.config.roots)
                    if (kept.name == r.name) ksws::rememberDevice(kept);
                return false;
            }
        }
        std::string base = ksutil::baseName(target);
        if (base.empty()) base = "folder";
        name = base;
        for (int n = 2;; ++n) {
            bool taken = false;
            for (const auto& r : c.roots)
                if (ksutil::equalsIgnoreCase(r.name, name)) taken = true;
            if (!taken) break;
            name = base + "-" + std::to_string(n);
        }
        ksindex::Root root;
        root.name = name;
        root.path = target;
        ksws::rememberDevice(root);
        c.roots.push_back(root);
        added = true;
        return true;
    }, saveError);
    return name;
}

void App::requestOpen(const std::vector<std::string>& paths, bool queue, std::string* saveError) {
    ksjson::Json targets = ksjson::Json::array();
    bool rootsChanged = false;
    auto relative = [this](const std::string& abs, std::string& out) {
        return workspaceCopy().toRelative(abs, out);
    };
    for (const std::string& path : paths) {
        // A name holding a backslash is that name; only a path that names
        // nothing as given is read as written the Windows way.
        std::string p = path;
        struct stat st;
        if (p.empty() || ::stat(p.c_str(), &st) != 0) {
            p = ksutil::toPosixPath(path);
            if (p.empty() || ::stat(p.c_str(), &st) != 0) continue;
        }
        bool added = false;
        ksjson::Json target = ksjson::Json::object();
        bool made = false;
        if (S_ISDIR(st.st_mode)) {
            target.set("path", ensureRoot(p, added, saveError));
            target.set("directory", true);
            made = true;
        } else {
            std::string abs = ksutil::canonical(p);
            std::string rel;
            if (!relative(abs, rel)) {
                ensureRoot(ksutil::dirName(abs), added, saveError);
                if (!relative(abs, rel)) rel.clear();
            }
            if (!rel.empty()) {
                target.set("path", rel);
                target.set("directory", false);
                made = true;
            }
        }
        if (added) rootsChanged = true;
        if (made) targets.push(target);
    }
    // A root added without a target (a file directly in "/") is still a
    // root now: the watcher and the index follow it either way.
    if (rootsChanged) {
        watchRoots();
        startIndex();
    }
    if (targets.size() == 0) return;
    if (queue) {
        std::lock_guard<std::mutex> lock(pendingOpenMutex);
        for (const auto& t : targets.items) pendingOpens.push_back(t);
    }
    publish(openRequestEvent(targets, rootsChanged));
}

App::~App() {
    index.cancel = true;
    index.waitForScan();
}

void App::watchRoots() {
    std::lock_guard<std::mutex> turn(watcherMutex);
    watcher.reset();
    for (const auto& r : settings().roots) watcher.watch(r.path);
    if (onFsChanged) watcher.start(onFsChanged);
}

void App::startIndex() {
    index.setRoots(settings().roots);
    index.rescanAsync([this](const std::string& phase, int done, int total) {
        publish(indexProgressEvent(phase, done, total,
                                   phase == "done" ? index.statsJson() : ksjson::Json()));
    });
}

// ---- events ------------------------------------------------------------

void App::publish(const ksjson::Json& event) {
    // One copy of the event's text, which every peer's frame shares: a
    // message of tens of megabytes is not copied again on its way.
    std::string text;
    text.reserve(event.dumpSize());
    event.dumpTo(text);
    server.broadcast(std::move(text));
}

ksws::Config App::settings() const {
    std::lock_guard<std::mutex> lock(settingsMutex);
    return workspace.config;
}

void handleFsChanges(App& app, const std::vector<std::string>& paths) {
    constexpr size_t kShownPaths = 200;
    // One look at the roots serves the whole batch.
    const ksws::Workspace roots = app.workspaceCopy();
    ksjson::Json shown = ksjson::Json::array();
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        if (i < kShownPaths) {
            std::string rel;
            shown.push(roots.toRelative(path, rel) ? rel : path);
        }
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            app.index.removeFile(path);
        else
            app.index.reindexFile(path);
    }
    app.publish(fsChangedEvent(shown, paths.size()));
}

void applyUpdateChannel(App& app, const ksws::Config& settings) {
    app.updater.setChannel(settings.updateChannel == "beta" ? ksupdate::Channel::Beta
                                                            : ksupdate::Channel::Stable);
}

// ---- shutdown ----------------------------------------------------------

void stopServer(App& app) {
    // Children of requests still running (a push, a long Claude run) end
    // first, so that waiting for their handlers is short.
    ksproc::terminateAll();
    // A folder chooser may never show once the main loop ends.
    ksshell::cancelFolderPicks();
    app.server.stop();
}

void stopAll(App& app) {
    // From here every child gets its polite signal at once and one shared
    // grace before SIGKILL (ksproc::kShutdownGraceMs): the children of
    // running requests now, the long-lived ones as their owners stop them,
    // side by side below. So closing takes one grace, not one per child.
    ksproc::terminateAll();
    {
        std::lock_guard<std::mutex> turn(app.watcherMutex);
        app.watcher.stop();
    }
    ksproc::sideBySide({[&app] { app.agent.stop(); }, [&app] { app.dispatch.shutdown(); },
                        [&app] { app.terminals.killAll(); }, [&app] { app.lsp.stopAll(); }});
    app.presence.stop();
    stopServer(app);
}
