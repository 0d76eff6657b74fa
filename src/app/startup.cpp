#include "startup.h"

#include "events.h"
#include "own_folder.h"
#include "git.h"
#include "request.h"
#include "routes.h"
#include "util.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    if (owd && *owd) return owd;
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return "";
    return buf;
}

std::vector<std::string> resolvePaths(const std::vector<std::string>& paths,
                                      const std::string& base) {
    std::vector<std::string> out;
    for (const std::string& p : paths) {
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
    return ksutil::dirName(std::string(buf, static_cast<size_t>(n)));
}

StartupFolders findStartupFolders(const std::string& programDir) {
    StartupFolders f;
    f.program = programDir;
    f.flat = ksutil::dirExists(ksutil::pathJoin(programDir, "web"));
    f.app = f.flat ? programDir : ksutil::dirName(programDir);
    f.web = ksutil::pathJoin(f.app, "web");
    f.vendor = ksutil::pathJoin(f.app, "vendor");
    if (f.flat) {
        // Without a home folder (no HOME, no account entry) there is none:
        // never a shared folder such as /tmp, where another account could
        // have planted settings of its own.
        f.settings = ksutil::ownFolderPath(ksutil::Place::Config);
        f.session = ksutil::ownFolderPath(ksutil::Place::Runtime);
        if (f.session.empty()) f.session = ksutil::ownFolderPath(ksutil::Place::Cache);
    } else {
        f.settings = f.app;
        f.session = programDir;
    }
    return f;
}

namespace {

// Moves what stands at a state path and is no regular file (a folder, a
// named pipe nobody writes, a device), or is a file larger than maxBytes
// (when not 0), out of the way, saying where to.
void clearStatePath(const std::string& path, const char* what, std::size_t maxBytes = 0) {
    std::string why, movedTo;
    struct stat st;
    if (!ksws::notAFile(path, why)) {
        if (maxBytes == 0 || ::stat(path.c_str(), &st) != 0 || std::uint64_t(st.st_size) <= maxBytes) return;
        why = "it is larger than " + std::to_string(maxBytes / 1024) + " KiB";
    }
    int err = 0;
    if (ksws::moveAside(path, movedTo, &err))
        std::fprintf(stderr, "Kestrova: %s %s could not be used (%s); it was moved to %s\n", what, path.c_str(),
                     why.c_str(), movedTo.c_str());
    else
        std::fprintf(stderr, "Kestrova: %s %s could not be used (%s) nor moved aside (%s)\n", what, path.c_str(),
                     why.c_str(), ksutil::errnoText(err).c_str());
}

}  // namespace

void loadSettings(App& app, const std::string& programDir) {
    // Only main's thread exists yet. loadConfig moves what exists but cannot
    // be loaded aside before the defaults are written over it.
    ksws::LoadOutcome outcome;
    // Read where the file is now, a link there followed only as far as the
    // checks allow; what may not be used is neither read nor written over.
    // One that leads nowhere another account could change but cannot be
    // followed (a loop) is judged where it stands, and moved aside.
    const ksutil::OwnFile file = app.settingsFile(ksutil::baseName(app.configPath), true);
    const std::string path = file ? file.path : file.refused ? std::string() : file.at;
    if (path.empty()) {
        outcome.found = true;
        outcome.message = "the settings file " + app.configPath + " could not be used (" + file.error +
                          "); it is kept as it is, the defaults are used and no change is saved over it";
    } else {
        // The settings and state files are saved through temporaries beside
        // them; one left by a run killed mid-save goes now.
        ksws::removeStaleSaveTemps(ksutil::dirName(path));
    }
    if (path.empty() || !app.workspace.loadConfig(path, &outcome)) {
        if (!outcome.message.empty()) std::fprintf(stderr, "Kestrova: %s\n", outcome.message.c_str());
        std::lock_guard<std::mutex> lock(app.settingsMutex);
        app.workspace.config = ksws::Workspace::detectDefaults(programDir);
        // What could not be moved aside is never replaced by the defaults,
        // nor by any later save of this run.
        app.settingsFileKept = outcome.found && outcome.movedTo.empty();
        std::string error;
        if (!app.settingsFileKept && !app.saveSettingsLocked(&error))
            std::fprintf(stderr, "Kestrova: %s\n", error.c_str());
    }
    const ksutil::OwnFile state = app.settingsFile("ui-state.json", false);
    const std::string statePath = state ? state.path : state.refused ? std::string() : state.at;
    if (!statePath.empty()) clearStatePath(statePath, "the interface state file", kMaxUiStateBytes);
}

void connectModules(App& app) {
    const auto publish = [&app](const ksjson::Json& event) { app.publish(event); };
    // The task manager asks for the options while it holds its own lock;
    // settings() takes the innermost one.
    app.dispatch.init(publish, [&app](const std::string& folder) { return baseAgentOptions(app.settings(), folder); });
    // The claude.dispatchLimit setting, cut toward zero and held within the
    // manager's bounds; the default when it is not a number.
    app.dispatch.setMaxRunning(int(intMember(app.settings().claude, "dispatchLimit", ksdispatch::kMinLimit,
                                             ksdispatch::kMaxLimit, OutOfRange::Saturate, ksdispatch::kDefaultLimit)));
    app.lsp.onEvent = publish;
    // The children whose output becomes events are read only while every
    // page keeps up with the events.
    app.lsp.room = app.server.room;
    app.agent.room = app.server.room;
    app.dispatch.room = app.server.room;
    app.terminals.room = app.server.room;
    app.agent.onLine = [&app](std::string line) { app.publish(agentLineEvent(std::move(line))); };
    app.agent.onStderr = [&app](const std::string& text) { app.publish(agentStderrEvent(text)); };
    app.agent.onOverlong = [&app] { app.publish(agentStderrEvent(ksagent::overlongLineNote())); };
    app.agent.onExit = [&app](int code) { app.publish(agentExitEvent(code)); };
    app.terminals.onOutput = [&app](const std::string& id, const std::string& chunk) {
        app.publish(terminalDataEvent(id, chunk));
    };
    app.terminals.onExit = [&app](const std::string& id, int code) { app.publish(terminalExitEvent(id, code)); };
    // An updater that start-up left unconfigured has nothing to report.
    app.updater.onStatus = [&app](const ksupdate::Status& status) {
        if (app.updater.configured()) app.publish(updateStateEvent(status));
    };
    app.onFsChanged = [&app](const std::vector<std::string>& paths) { handleFsChanges(app, paths); };
    // The watcher watches each folder the index lists before the listing, so
    // a file made there at any moment after it still reaches the index.
    app.index.setBeforeListing([&app](const std::string& folder) { app.watcher.watchFolder(folder); });
}

namespace {

void registerAllRoutes(App& app, const std::string& vendorDir) {
    app.server.route("/vendor/",
                     [&app, vendorDir](const ksnet::Request& req, ksnet::Response& res) {
                         res = app.server.serveFile(req, vendorDir, req.path.substr(8));
                         return true;
                     },
                     false);
    registerAppRoutes(app);
    registerWorkspaceRoutes(app);
    registerSearchRoutes(app);
    registerIndexRoutes(app);
    registerAgentRoutes(app);
    registerLspRoutes(app);
    registerGitRoutes(app);
    registerGithubRoutes(app);
    registerTerminalRoutes(app);
    registerClaudeRoutes(app);
    registerBlueprintRoutes(app);
    registerMemoryRoutes(app);
    registerProjectRoutes(app);
    registerUpdateRoutes(app);
    registerDesktopRoutes(app);
    registerDispatchRoutes(app);
}

}  // namespace

void prepareApp(App& app, const std::string& vendorDir) {
    connectModules(app);
    registerAllRoutes(app, vendorDir);
}

int startServer(App& app) {
    int wanted = app.settings().bridgePort;
    int bound = 0;
    if (wanted >= 1024 && wanted <= 65535) bound = app.server.start(wanted);
    if (bound == 0) bound = app.server.start(0);
    if (bound == 0) return 0;
    if (bound != wanted) app.changeSettings([bound](ksws::Config& c) { c.bridgePort = bound; });
    return bound;
}

void buildRepos(App& app) {
    std::vector<ksindex::Root> roots = app.settings().roots;
    std::vector<RepoEntry> found;
    for (const auto& r : roots) {
        std::string top = ksgit::discoverRoot(r.path);
        if (top.empty()) continue;
        bool seen = false;
        for (const auto& e : found)
            if (e.repoRoot == top) seen = true;
        if (!seen) found.push_back(RepoEntry{r.name, top});
    }
    // The repositories are not settings but share their lock.
    std::lock_guard<std::mutex> lock(app.settingsMutex);
    app.repos = found;
}

void startPresence(App& app) {
    const ksws::Config c = app.settings();
    if (!c.discordPresence || c.discordAppId.empty()) return;
    app.presence.start(c.discordAppId);
    std::string firstRoot = c.roots.empty() ? std::string() : c.roots.front().name;
    app.presence.set(ksdiscord::Activity{"Idle", firstRoot, "Kestrova"});
}

InstallInfo detectInstall(const std::string& programDir) {
    InstallInfo info;
    const char* appimage = std::getenv("APPIMAGE");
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
    if (info.target.empty()) info.target = "/usr/bin/kestrova";
    return info;
}

void startUpdater(App& app, const std::string& programDir) {
    InstallInfo install = detectInstall(programDir);
    const ksws::Config settings = app.settings();
    // Downloads go to a folder of the user's own, or are not made at all;
    // each download checks the way to it again.
    ksutil::FolderWay downloads = ksutil::placeWay(ksutil::Place::Cache);
    if (install.kind == ksupdate::InstallKind::None || settings.updateUrl.empty() || downloads.base.empty()) return;
    downloads.own = {"kestrova", "updates"};
    app.updater.configure(settings.updateUrl, ksBuildUpdateKey, kVersion, downloads.path(), install.kind,
                          install.target);
    app.updater.setDownloadWay(downloads);
    applyUpdateChannel(app, settings);
    // An install that failed is said until the user checks again.
    const bool installFailed = app.updater.reviewLastInstall();
    if (settings.automaticUpdates && !installFailed) app.updater.checkAsync(false);
}

namespace {

// Writes `text` over the file `name` of `dirFd` when it is a regular file of
// this user with no other name (never through a link): made owner-only
// first, then cut and written. "" or why it was not written.
std::string rewriteOwnFile(int dirFd, const std::string& name, const std::string& text, mode_t mode) {
    ksproc::UniqueFd fd(::openat(dirFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return errno == ELOOP ? "it is a link" : ksutil::errnoText(errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return ksutil::errnoText(errno);
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (st.st_uid != ::geteuid()) return "it belongs to another user";
    if (st.st_nlink != 1) return "it has other names";
    if (::fchmod(fd.get(), mode) != 0 || ::ftruncate(fd.get(), 0) != 0 || !ksproc::writeAll(fd.get(), text) ||
        ::fsync(fd.get()) != 0)
        return ksutil::errnoText(errno);
    if (::close(fd.release()) != 0) return ksutil::errnoText(errno);
    return std::string();
}

// Moves what stands at `name` of `dirFd` and is neither a regular file nor
// a link (a folder, a named pipe nobody writes, a device) out of the way,
// to "<name>.bad" or the first free "<name>.bad.N", saying where to.
void clearSessionPath(int dirFd, const std::string& folder, const std::string& name) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))
        return;
    const std::string why = S_ISDIR(st.st_mode)    ? "it is a folder"
                            : S_ISFIFO(st.st_mode) ? "it is a named pipe"
                            : S_ISSOCK(st.st_mode) ? "it is a socket"
                                                   : "it is not a regular file";
    const std::string path = ksutil::pathJoin(folder, name);
    int err = EEXIST;
    for (int n = 0; n < ksws::kMaxAsideNames && err == EEXIST; ++n) {
        const std::string aside = name + ".bad" + (n == 0 ? std::string() : "." + std::to_string(n));
        if (::renameat2(dirFd, name.c_str(), dirFd, aside.c_str(), RENAME_NOREPLACE) == 0) {
            std::fprintf(stderr, "Kestrova: the session address file %s could not be used (%s); it was moved to %s\n",
                         path.c_str(), why.c_str(), ksutil::pathJoin(folder, aside).c_str());
            return;
        }
        err = errno;
    }
    std::fprintf(stderr, "Kestrova: the session address file %s could not be used (%s) nor moved aside (%s)\n",
                 path.c_str(), why.c_str(), ksutil::errnoText(err).c_str());
}

}  // namespace

ksutil::OwnFolder openSessionFolder(const StartupFolders& f) {
    // Beside the program: a folder of the user's, which is not closed.
    if (!f.flat) return ksutil::openOwnFolder(ksutil::FolderWay{f.session, {}, {}}, false);
    if (!ksutil::placeWay(ksutil::Place::Runtime).base.empty()) {
        ksutil::OwnFolder runtime = ksutil::ownFolder(ksutil::Place::Runtime);
        if (runtime) return runtime;
        std::fprintf(stderr, "Kestrova: the runtime folder is not used (%s)\n", runtime.error().c_str());
    }
    return ksutil::ownFolder(ksutil::Place::Cache);
}

bool writeSessionUrl(const ksutil::OwnFolder& folder, const std::string& url) {
    const std::string name = "session-url.txt";
    if (!folder) {
        std::fprintf(stderr, "Kestrova: could not write the session address file (%s)\n", folder.error().c_str());
        return false;
    }
    clearSessionPath(folder.fd(), folder.path(), name);
    // A new private file renamed into place: the token never goes through a
    // link that stands there, nor into a file others could already read.
    if (ksutil::replaceFileAt(folder.fd(), name, url, 0600)) return true;
    const int replaceError = errno;
    // A folder that takes no new name (full, immutable, append-only): the
    // old file, when it is ours alone, is written in place; otherwise an old
    // address with a stale port and token would stay there unremarked.
    struct stat st;
    const std::string why = ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0
                                ? ksutil::errnoText(replaceError)
                                : rewriteOwnFile(folder.fd(), name, url, 0600);
    if (why.empty()) return true;
    std::fprintf(stderr, "Kestrova: could not write the session address file %s (%s)\n",
                 ksutil::pathJoin(folder.path(), name).c_str(), why.c_str());
    return false;
}

std::string findIconPath(const std::string& appDir) {
    std::string own = ksutil::pathJoin(appDir, "assets/kestrova.png");
    if (ksutil::fileExists(own)) return own;
    const char* installed = "/usr/share/icons/hicolor/256x256/apps/kestrova.png";
    if (ksutil::fileExists(installed)) return installed;
    return "";
}

void finishIndex(App& app) {
    app.index.cancel = true;
    app.index.waitForScan();
}
