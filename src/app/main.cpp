// Start-up and shutdown of Kestrova: one-shot options, the display and
// single-instance checks, the application object, the server, the window,
// and the fixed order in which everything stops.
#include "fdlimit.h"
#include "own_folder.h"
#include "shellreg.h"
#include "startup.h"
#include "util.h"
#include "window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// --register-shell / --unregister-shell: the action, its report, the exit code.
int runShellOption(const CommandLine& cl, bool haveDisplay) {
    std::string error;
    bool ok = cl.registerShell ? ksshell::registerShell(error) : ksshell::unregisterShell(error);
    if (!haveDisplay || cl.quiet) {
        if (!ok) std::fprintf(stderr, "Kestrova: %s\n", error.c_str());
        return ok ? 0 : 1;
    }
    std::string text = !ok                ? error
                       : cl.registerShell ? "Kestrova is now in your applications and in \"Open With\"."
                                          : "The desktop entry has been removed.";
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                               ok ? GTK_MESSAGE_INFO : GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Kestrova");
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return ok ? 0 : 1;
}

// SIGTERM (a desktop log-out, a service manager), SIGINT and SIGHUP (the
// terminal we were started from) close the window the orderly way, as
// /api/shutdown does, so that every child is ended. GLib delivers them on
// the main loop, where closing is safe.
gboolean onQuitSignal(gpointer) {
    if (kswin::Host* host = g_host.load()) host->quit();
    return G_SOURCE_CONTINUE;
}

// Everything from building the application object to its destruction.
int runApplication(const std::vector<std::string>& paths) {
    std::vector<guint> signalSources;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) signalSources.push_back(g_unix_signal_add(sig, onQuitSignal, nullptr));
    struct SignalSourcesGuard {
        std::vector<guint>& ids;
        ~SignalSourcesGuard() {
            for (guint id : ids) g_source_remove(id);
        }
    } signalGuard{signalSources};
    ksdispatch::removeLeftoverIndexCopies();
    App app;
    StartupFolders folders = findStartupFolders(programFolder());
    if (folders.settings.empty()) {
        kswin::showError("Could not find a folder for the settings: HOME is not set and the account has no home "
                         "folder. Set HOME or XDG_CONFIG_HOME.");
        return 1;
    }
    if (folders.flat) {
        // Settings name programs to run: never from a folder that another
        // account could change.
        ksutil::OwnFolder settings = ksutil::ownFolder(ksutil::Place::Config);
        if (!settings) {
            kswin::showError("Could not use a folder for the settings: " + settings.error() +
                             ". Set XDG_CONFIG_HOME to a folder of yours that only you may change, "
                             "below folders that only you or root may change.");
            return 1;
        }
        // Nor from a file another account could change, however it is linked.
        const ksutil::OwnFile file = ksutil::ownFile(settings, "kestrova.json", true);
        if (file.refused) {
            kswin::showError("Could not use the settings file: " + file.error +
                             ". Link it only to a file of yours or root's, below folders that only you or root "
                             "may change.");
            return 1;
        }
        app.configPath = ksutil::pathJoin(settings.path(), "kestrova.json");
        app.settingsFolder = std::move(settings);
    } else {
        ksutil::ensureDir(folders.settings, 0700);
        app.configPath = ksutil::pathJoin(folders.settings, "kestrova.json");
    }
    loadSettings(app, folders.program);

    std::string token = ksutil::randomToken(24);
    if (token.empty()) {
        kswin::showError("Could not draw a random session token.");
        return 1;
    }
    app.server.staticRoot = folders.web;
    app.server.token = token;
    prepareApp(app, folders.vendor);

    int port = startServer(app);
    if (port == 0) {
        kswin::showError("Could not bind the local bridge on 127.0.0.1.");
        return 1;
    }

    buildRepos(app);
    app.watchRoots();
    startPresence(app);
    startUpdater(app, folders.program);
    if (!paths.empty()) app.requestOpen(paths, true);
    app.startIndex();

    char url[256];
    std::snprintf(url, sizeof url, "http://127.0.0.1:%d/?token=%s", port, token.c_str());
    writeSessionUrl(openSessionFolder(folders), url);

    kswin::HostOptions options;
    options.title = "Kestrova";
    options.url = url;
    options.width = 1500;
    options.height = 940;
    options.iconPath = findIconPath(folders.app);

    kswin::Host host;
    g_host = &host;
    host.onClose = [&app] { stopAll(app); };
    // What earlier runs left is settled once the page is up, not beside
    // its start.
    host.onPageReady = [&app] { app.dispatch.startSettling(); };
    host.onOpenPaths = [&app](const std::vector<std::string>& opened) {
        app.requestOpen(opened, false);
    };
    kswin::connectEvents(host, [&app](const ksjson::Json& event) { app.publish(event); });

    int code = 0;
    std::string error;
    if (!host.create(options, error)) {
        kswin::showError(error);
        stopAll(app);
        code = 1;
    } else {
        ksshell::setDialogParent(host.window);
        code = host.run();
    }
    ksshell::setDialogParent(nullptr);
    // The close hook has stopped everything already (every stop repeats
    // safely), unless the loop ended without it. Twice: a handler still
    // running while the first stops the server may start a module again;
    // once the server has stopped, nothing can.
    stopAll(app);
    stopAll(app);
    g_host = nullptr;
    finishIndex(app);
    return code;  // the host, then the application object, are destroyed here
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread or child: the window, the connections and the
    // terminals all hold descriptors; children get the old limit back.
    ksproc::raiseDescriptorLimit();
    // A relative value would name a folder below wherever the program was
    // started, for the window's libraries too.
    ksutil::dropRelativeXdgValues();
    CommandLine cl = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (cl.action == CommandLine::Action::Version) {
        std::printf("Kestrova %s\n", kVersion);
        return 0;
    }
    if (cl.action == CommandLine::Action::VerifyManifest) {
        std::string line;
        int code = verifyManifestFiles(cl.manifestPath, cl.signaturePath, ksBuildUpdateKey, line);
        std::fputs(line.c_str(), stdout);
        return code;
    }
    std::vector<std::string> paths = resolvePaths(cl.paths, startupBaseFolder());

    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit makes a save fail with EFBIG (the old text kept), not end the program.
    std::signal(SIGXFSZ, SIG_IGN);
    g_set_prgname("kestrova");
    g_set_application_name("Kestrova");
    if (ksutil::dirExists("/proc/driver/nvidia") && !std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"))
        ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    bool haveDisplay = gtk_init_check(&argc, &argv);

    if (cl.registerShell || cl.unregisterShell) return runShellOption(cl, haveDisplay);
    if (!haveDisplay) {
        std::fputs("Kestrova needs a graphical session (no display was found).\n", stderr);
        return 1;
    }
    if (kswin::forwardToExistingInstance(paths)) return 0;
    return runApplication(paths);
}
