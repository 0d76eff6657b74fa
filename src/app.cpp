/*
 * The App's shared state is reached here under settingsMutex: a lookup copies the config or roots
 * under the lock and then works on the copy outside it. Paths to open become workspace roots or
 * root-relative targets, and an added root restarts the watcher and the index. Events are dumped
 * to JSON and handed to the server's broadcast. Route registration and the order of shutdown are
 * set here too. Start-up helpers parse the command line, find the program's folders, load the
 * settings, bind the port, find the repositories, and start the presence and the updater.
 */
#include "app.h"

#include "git.h"
#include "proc.h"
#include "routes.h"
#include "util.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::atomic<kswin::Host*> g_host{nullptr};

namespace {

// Shared by watchRoots and stopAll so that a restart of the watcher and its stop never interleave.
std::mutex g_watcherMutex;

// Only the bytes A to Z are folded, by adding 32, so "Src" equals "src" while bytes of 0x80 and
// above must match exactly; strings of different lengths are unequal at once.
bool sameIgnoringAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// ---- request bodies and the plain reply --------------------------------

ksjson::Json parseBody(const ksnet::Request& request) {
    bool ok = true;
    // Json::parse skips a byte order mark and allows trailing blanks only.
    ksjson::Json value = ksjson::Json::parse(request.body, &ok);
    // A body that does not parse becomes an empty object, so the routes see absent members instead
    // of an error; one that parses to another type, such as an array, is returned as it is.
    if (!ok) return ksjson::Json::object();
    return value;
}

void respondOk(ksnet::Response& response) { response = ksnet::Response::json("{\"ok\":true}"); }

// ---- settings-backed lookups -------------------------------------------

std::string rootPathFor(App& app, const std::string& name) {
    std::lock_guard<std::mutex> lock(app.settingsMutex);
    const auto& roots = app.workspace.config.roots;
    // Names match exactly and case counts; an unknown or empty name falls back to the first root,
    // and "" comes only when there are no roots (roots "a" and "b" with name "c" give the path of
    // "a").
    for (const auto& r : roots)
        if (r.name == name) return r.path;
    return roots.empty() ? std::string() : roots.front().path;
}

std::string App::repoRootFor(const std::string& name) const {
    // The method is const, so the lock is taken through a const_cast; an unknown name falls back
    // to the first repository, as rootPathFor does.
    std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(settingsMutex));
    for (const auto& e : repos)
        if (e.name == name) return e.repoRoot;
    return repos.empty() ? std::string() : repos.front().repoRoot;
}

// ---- roots and open requests -------------------------------------------

std::string App::ensureRoot(const std::string& path, bool& added) {
    added = false;
    // The target and every existing root are compared canonical and in POSIX form, so a folder
    // given by another spelling of its path finds its root and returns that name with added false.
    std::string target = ksutil::toPosixPath(ksutil::canonical(path));
    std::lock_guard<std::mutex> lock(settingsMutex);
    for (const auto& r : workspace.config.roots)
        if (ksutil::toPosixPath(ksutil::canonical(r.path)) == target) return r.name;

    // The last path part names the root, "/home/u/proj" giving "proj"; for "/" that part is empty
    // and "folder" is used.
    std::string base = target.substr(target.rfind('/') + 1);
    if (base.empty()) base = "folder";
    std::string name = base;
    // The taken test ignores ASCII case: with "proj" and "Proj-2" already present, the loop tries
    // "proj-2" and then settles on "proj-3".
    for (int n = 2;; ++n) {
        bool taken = false;
        for (const auto& r : workspace.config.roots)
            if (sameIgnoringAsciiCase(r.name, name)) taken = true;
        if (!taken) break;
        name = base + "-" + std::to_string(n);
    }
    ksws::Config updated = workspace.config;
    ksindex::Root root;
    root.name = name;
    root.path = target;
    updated.roots.push_back(root);
    workspace.config = updated;
    // Saved while the settings lock is still held, so no other change to the config can come
    // between the update and the save.
    workspace.saveConfig(configPath);
    added = true;
    return name;
}

void App::requestOpen(const std::vector<std::string>& paths, bool queue) {
    ksjson::Json targets = ksjson::Json::array();
    bool rootsChanged = false;
    // The lock is taken per call and not held across ensureRoot, which locks the same
    // non-recursive mutex itself.
    auto relative = [this](const std::string& abs, std::string& out) {
        std::lock_guard<std::mutex> lock(settingsMutex);
        return workspace.toRelative(abs, out);
    };
    for (const std::string& path : paths) {
        std::string p = ksutil::toPosixPath(path);
        struct stat st;
        // Paths that cannot be statted are skipped without a word.
        if (p.empty() || ::stat(p.c_str(), &st) != 0) continue;
        bool added = false;
        ksjson::Json target = ksjson::Json::object();
        bool made = false;
        if (S_ISDIR(st.st_mode)) {
            // A folder's target is its root's name, not its path.
            target.set("path", ensureRoot(p, added));
            target.set("directory", true);
            made = true;
        } else {
            std::string abs = ksutil::toPosixPath(ksutil::canonical(p));
            std::string rel;
            if (!relative(abs, rel)) {
                ensureRoot(ksutil::dirName(abs), added);
                // A file outside every root adds its folder as a root and is tried again; if it is
                // still not relative, it gets no target, though the root may have been added.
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
    // With no targets there is no event and nothing is queued, but the watcher and index restarts
    // above have already run.
    if (targets.size() == 0) return;
    if (queue) {
        std::lock_guard<std::mutex> lock(pendingOpenMutex);
        // Queued targets are kept for later as well; the event is broadcast either way.
        for (const auto& t : targets.items) pendingOpens.push_back(t);
    }
    ksjson::Json event = ksjson::Json::object();
    event.set("type", "open.request");
    event.set("targets", targets);
    event.set("rootsChanged", rootsChanged);
    broadcastJson(*this, event);
}

void App::watchRoots() {
    // The watcher has no lock of its own; restarts from several threads and
    // the close hook's stop take turns.
    std::lock_guard<std::mutex> turn(g_watcherMutex);
    watcher.reset();
    std::vector<ksindex::Root> roots;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        roots = workspace.config.roots;
    }
    for (const auto& r : roots) watcher.watch(r.path);
    // Without a callback the roots are watched but the watcher is not started.
    if (onFsChanged) watcher.start(onFsChanged);
}

void App::startIndex() {
    std::vector<ksindex::Root> roots;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        roots = workspace.config.roots;
    }
    index.setRoots(roots);
    // The callback captures this; finishIndex sets cancel and waits for the scan. Stats are added
    // only on the "done" phase.
    index.rescanAsync([this](const std::string& phase, int done, int total) {
        ksjson::Json event = ksjson::Json::object();
        event.set("type", "index.progress");
        event.set("phase", phase);
        event.set("done", done);
        event.set("total", total);
        if (phase == "done") event.set("stats", index.statsJson());
        broadcastJson(*this, event);
    });
}

// ---- events ------------------------------------------------------------

void App::publish(const ksjson::Json& event) {
    std::string text;
    // Dumped once, and the same text goes to server.broadcast.
    event.dumpTo(text);
    server.broadcast(text);
}

void broadcastJson(App& app, const ksjson::Json& event) { app.publish(event); }

ksws::Config App::settings() const {
    std::lock_guard<std::mutex> lock(settingsMutex);
    // A copy is returned, so callers read the config without holding the lock.
    return workspace.config;
}

void App::pushTerminalOutput(const std::string& id, const std::string& data) {
    ksjson::Json event = ksjson::Json::object();
    event.set("type", "terminal.data");
    event.set("id", id);
    event.set("data", data);
    broadcastJson(*this, event);
}

void App::pushTerminalExit(const std::string& id, int code) {
    ksjson::Json event = ksjson::Json::object();
    event.set("type", "terminal.exit");
    event.set("id", id);
    event.set("code", code);
    broadcastJson(*this, event);
}

void handleFsChanges(App& app, const std::vector<std::string>& paths) {
    // At most 200 paths are named in the event, each relative to the workspace when inside it and
    // absolute otherwise, while "count" carries the full number; with 350 paths, 200 are shown,
    // count is 350, and all 350 are re-indexed or removed.
    constexpr size_t kShownPaths = 200;
    ksjson::Json shown = ksjson::Json::array();
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        if (i < kShownPaths) {
            std::string rel;
            bool inside;
            {
                std::lock_guard<std::mutex> lock(app.settingsMutex);
                inside = app.workspace.toRelative(path, rel);
            }
            shown.push(inside ? rel : path);
        }
        struct stat st;
        // A path that is gone or is now a folder leaves the index; any other is indexed again.
        if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            app.index.removeFile(path);
        else
            app.index.reindexFile(path);
    }
    ksjson::Json event = ksjson::Json::object();
    event.set("type", "fs.changed");
    event.set("paths", shown);
    event.set("count", static_cast<double>(paths.size()));
    broadcastJson(app, event);
}

void broadcastUpdateState(App& app, const ksupdate::Status& s) {
    ksjson::Json event = ksjson::Json::object();
    event.set("type", "update.state");
    event.set("state", ksupdate::stateName(s.state));
    event.set("currentVersion", s.currentVersion);
    event.set("version", s.version);
    event.set("notes", s.notes);
    event.set("url", s.url);
    event.set("sha256", s.sha256);
    event.set("size", static_cast<double>(s.size));
    event.set("published", s.published);
    event.set("progress", static_cast<double>(s.progress));
    event.set("error", s.error);
    event.set("skippedVersion", s.skippedVersion);
    event.set("lastCheck", static_cast<double>(s.lastCheck));
    broadcastJson(app, event);
}

void applyUpdateChannel(App& app) {
    bool beta;
    {
        std::lock_guard<std::mutex> lock(app.settingsMutex);
        // Only the exact text "beta" selects the beta channel; any other value, empty included,
        // means stable.
        beta = app.workspace.config.updateChannel == "beta";
    }
    app.updater.setChannel(beta ? ksupdate::Channel::Beta : ksupdate::Channel::Stable);
}

// ---- routes and shutdown -----------------------------------------------

void registerAllRoutes(App& app, const std::string& vendorDir) {
    app.server.route("/vendor/",
                     [&app, vendorDir](const ksnet::Request& req, ksnet::Response& res) {
                         // The path after the 8 characters of "/vendor/" is served from vendorDir,
                         // so "/vendor/a/b.js" asks for "a/b.js".
                         res = app.server.serveFile(req, vendorDir, req.path.substr(8));
                         return true;
                     },
                     false);
    // Events of the language servers are passed on as broadcasts.
    app.lsp.onEvent = [&app](const ksjson::Json& event) { broadcastJson(app, event); };
    registerAppRoutes(app);
    registerWorkspaceRoutes(app);
    registerSearchRoutes(app);
    registerIndexRoutes(app);
    registerGitRoutes(app);
    registerAgentRoutes(app);
    registerClaudeRoutes(app);
    registerBlueprintRoutes(app);
    registerDispatchRoutes(app);
}

void stopServer(App& app) {
    // Children of requests still running (a push, a long Claude run) end
    // first, so that waiting for their handlers is short.
    ksproc::terminateAll();
    app.server.stop();
}

void stopAll(App& app) {
    {
        std::lock_guard<std::mutex> turn(g_watcherMutex);
        // Stopped under the same mutex as watchRoots, so a restart in progress finishes before the
        // stop.
        app.watcher.stop();
    }
    app.agent.stop();
    app.dispatch.shutdown();
    app.terminals.killAll();
    app.lsp.stopAll();
    app.presence.stop();
    // The server is stopped last, after the agent, dispatch, terminals, language servers and
    // presence.
    stopServer(app);
}

// ---- start-up helpers --------------------------------------------------

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine cl;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--register-shell") {
            cl.registerShell = true;
        } else if (a == "--unregister-shell") {
            cl.unregisterShell = true;
        } else if (a == "--quiet") {
            cl.quiet = true;
        } else if (a == "--version") {
            cl.action = CommandLine::Action::Version;
            return cl;
        } else if (a == "--verify-manifest" && i + 2 < args.size()) {
            cl.action = CommandLine::Action::VerifyManifest;
            cl.manifestPath = args[i + 1];
            cl.signaturePath = args[i + 2];
            return cl;
        } else if (a.empty() || a[0] == '-') {
            // unknown options are ignored
        } else {
            cl.paths.push_back(a);
        }
    }
    return cl;
}

std::string startupBaseFolder() {
    const char* owd = std::getenv("OWD");
    // A non-empty OWD wins over the working folder; "" comes back when getcwd fails.
    if (owd && *owd) return owd;
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return "";
    return buf;
}

std::vector<std::string> resolvePaths(const std::vector<std::string>& paths,
                                      const std::string& base) {
    std::vector<std::string> out;
    for (const std::string& p : paths) {
        // Only relative paths are joined to the base and made canonical; absolute or empty ones,
        // and all of them when the base is empty, pass through unchanged.
        if (!base.empty() && !p.empty() && p[0] != '/')
            out.push_back(ksutil::canonical(base + "/" + p));
        else
            out.push_back(p);
    }
    return out;
}

int verifyManifestFiles(const std::string& manifestPath, const std::string& signaturePath,
                        const std::string& publicKey, std::string& line) {
    line.clear();
    std::string manifest, signature;
    if (!ksutil::readFileRaw(manifestPath, manifest) || !ksutil::readFileRaw(signaturePath, signature))
        return 2;
    bool good = ksupdate::verifyManifestSignature(publicKey, manifest, signature);
    line = good ? "signature ok\n" : "signature BAD\n";
    return good ? 0 : 1;
}

std::string programFolder() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, 4095);
    if (n <= 0) return ".";
    // readlink adds no terminating NUL, so the string is built from the n bytes read; on failure
    // the current folder "." is used.
    return ksutil::dirName(std::string(buf, static_cast<size_t>(n)));
}

StartupFolders findStartupFolders(const std::string& programDir) {
    StartupFolders f;
    f.program = programDir;
    // A "web" folder beside the program means a flat layout; otherwise the app folder is the
    // program's parent, so /opt/k/bin/kestrova gives /opt/k/web and keeps its settings in /opt/k.
    f.flat = ksutil::dirExists(ksutil::pathJoin(programDir, "web"));
    f.app = f.flat ? programDir : ksutil::dirName(programDir);
    f.web = ksutil::pathJoin(f.app, "web");
    f.vendor = ksutil::pathJoin(f.app, "vendor");
    if (f.flat) {
        f.settings = ksutil::xdgDir("XDG_CONFIG_HOME", ".config") + "/kestrova";
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        // The session folder prefers XDG_RUNTIME_DIR and falls back to the cache folder.
        f.session = (runtime && *runtime ? std::string(runtime)
                                          : ksutil::xdgDir("XDG_CACHE_HOME", ".cache")) +
                    "/kestrova";
    } else {
        f.settings = f.app;
        f.session = programDir;
    }
    return f;
}

void loadSettings(App& app, const std::string& programDir) {
    // Only main's thread exists yet. loadConfig moves a file that exists but
    // cannot be loaded aside before the defaults are written over it.
    if (!app.workspace.loadConfig(app.configPath)) {
        app.workspace.config = ksws::Workspace::detectDefaults(programDir);
        app.workspace.saveConfig(app.configPath);
    }
}

int startServer(App& app) {
    int wanted;
    {
        std::lock_guard<std::mutex> lock(app.settingsMutex);
        wanted = app.workspace.config.bridgePort;
    }
    int bound = 0;
    // The saved port is tried only when it lies between 1024 and 65535; otherwise, or if it will
    // not bind, port 0 is asked for, and 0 is returned when nothing binds.
    if (wanted >= 1024 && wanted <= 65535) bound = app.server.start(wanted);
    if (bound == 0) bound = app.server.start(0);
    if (bound == 0) return 0;
    // A port other than the one wanted is saved, so bridgePort 80 with a bound port of 41234
    // stores 41234.
    if (bound != wanted) {
        std::lock_guard<std::mutex> lock(app.settingsMutex);
        app.workspace.config.bridgePort = bound;
        app.workspace.saveConfig(app.configPath);
    }
    return bound;
}

void buildRepos(App& app) {
    std::vector<ksindex::Root> roots;
    {
        std::lock_guard<std::mutex> lock(app.settingsMutex);
        roots = app.workspace.config.roots;
    }
    std::vector<RepoEntry> found;
    for (const auto& r : roots) {
        // Roots outside any repository are skipped, and roots inside the same repository keep only
        // the first root's name; the search runs outside the lock.
        std::string top = ksgit::discoverRoot(r.path);
        if (top.empty()) continue;
        bool seen = false;
        for (const auto& e : found)
            if (e.repoRoot == top) seen = true;
        if (!seen) found.push_back(RepoEntry{r.name, top});
    }
    std::lock_guard<std::mutex> lock(app.settingsMutex);
    app.repos = found;
}

void startPresence(App& app) {
    bool on;
    std::string appId, firstRoot;
    {
        std::lock_guard<std::mutex> lock(app.settingsMutex);
        const ksws::Config& c = app.workspace.config;
        on = c.discordPresence;
        appId = c.discordAppId;
        if (!c.roots.empty()) firstRoot = c.roots.front().name;
    }
    // Presence starts only when enabled and given an app id, showing "Idle" with the first root's
    // name.
    if (!on || appId.empty()) return;
    app.presence.start(appId);
    app.presence.set(ksdiscord::Activity{"Idle", firstRoot, "Kestrova"});
}

InstallInfo detectInstall(const std::string& programDir) {
    InstallInfo info;
    const char* appimage = std::getenv("APPIMAGE");
    // An APPIMAGE variable naming an existing file takes precedence over the install-kind file
    // beside the program.
    if (appimage && *appimage && ksutil::fileExists(appimage)) {
        info.kind = ksupdate::InstallKind::AppImage;
        info.target = appimage;
        return info;
    }
    std::string text;
    if (!ksutil::readFileRaw(ksutil::pathJoin(programDir, "install-kind"), text)) return info;
    text = ksutil::trim(text);
    if (text == "deb") info.kind = ksupdate::InstallKind::Deb;
    else if (text == "rpm") info.kind = ksupdate::InstallKind::Rpm;
    else if (text == "arch") info.kind = ksupdate::InstallKind::Arch;
    else return info;
    info.target = ksutil::findOnPath("kestrova");
    // The program is looked for on PATH, with /usr/bin/kestrova as the fallback.
    if (info.target.empty()) info.target = "/usr/bin/kestrova";
    return info;
}

void startUpdater(App& app, const std::string& programDir) {
    InstallInfo install = detectInstall(programDir);
    std::string url;
    bool automatic;
    {
        std::lock_guard<std::mutex> lock(app.settingsMutex);
        url = app.workspace.config.updateUrl;
        automatic = app.workspace.config.automaticUpdates;
    }
    // Without a known install kind or an update URL the updater is never configured.
    if (install.kind == ksupdate::InstallKind::None || url.empty()) return;
    app.updater.configure(url, ksBuildUpdateKey, kVersion,
                          ksutil::xdgDir("XDG_CACHE_HOME", ".cache") + "/kestrova/updates",
                          install.kind, install.target);
    applyUpdateChannel(app);
    // The status hook is set before the first check, so that check's states are broadcast; the
    // check runs only when automatic updates are on.
    app.updater.onStatus = [&app](const ksupdate::Status& s) { broadcastUpdateState(app, s); };
    if (automatic) app.updater.checkAsync(false);
}

bool writeSessionUrl(const std::string& folder, const std::string& url) {
    ksutil::ensureDir(folder);
    std::string path = ksutil::pathJoin(folder, "session-url.txt");
    // O_CREAT without O_TRUNC: an older file is emptied only after its mode is narrowed.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // An older copy may have been readable by others: narrow it before the
    // token goes in.
    bool ok = ::fchmod(fd, 0600) == 0 && ::ftruncate(fd, 0) == 0;
    size_t done = 0;
    while (ok && done < url.size()) {
        ssize_t n = ::write(fd, url.data() + done, url.size() - done);
        // Interrupted writes are retried and partial ones continue from where they stopped; a
        // write of 0 bytes counts as a failure, as does a failing close.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    return ok;
}

std::string findIconPath(const std::string& appDir) {
    std::string own = ksutil::pathJoin(appDir, "assets/kestrova.png");
    // The app's own asset wins over the system icon; "" when neither exists.
    if (ksutil::fileExists(own)) return own;
    const char* installed = "/usr/share/icons/hicolor/256x256/apps/kestrova.png";
    if (ksutil::fileExists(installed)) return installed;
    return "";
}

void finishIndex(App& app) {
    // Cancel is set before waiting, so that a running scan can end early instead of finishing.
    app.index.cancel = true;
    app.index.waitForScan();
}
