// Start-up of the program: the command line, the folders it works with, the
// settings file, the modules' callbacks and the routes, the server's port,
// and the modules started from the settings. Main uses them; the tests'
// application fixture and the benches use the same set-up (prepareApp).
#pragma once

#include <string>
#include <vector>

#include "app.h"
#include "own_folder.h"
#include "update.h"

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
// Connects every module's callbacks once: the events of the tasks, the
// language servers, the Claude session, the terminals and the updater to
// App::publish, the tasks' Claude options and limit to the settings, and
// file changes to the index. After loadSettings, before the server starts.
void connectModules(App& app);
// The application ready to serve, after loadSettings: its modules connected
// (connectModules), /vendor/ served from vendorDir without the token, and
// every /api/ route registered. The one set-up of the program, the tests'
// application fixture and the benches.
void prepareApp(App& app, const std::string& vendorDir);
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

// The folder of session-url.txt, checked: in the flat layout the runtime
// place's "kestrova", or the cache place's when there is no runtime folder
// or it fails the checks; beside the program otherwise.
ksutil::OwnFolder openSessionFolder(const StartupFolders& f);
// Writes url as the whole content of session-url.txt in the folder, mode
// 0600; a failure is said on standard error.
bool writeSessionUrl(const ksutil::OwnFolder& folder, const std::string& url);
// The window icon: the application's own, the installed one, or "".
std::string findIconPath(const std::string& appDir);
// Ends a running index run and waits for its thread.
void finishIndex(App& app);
