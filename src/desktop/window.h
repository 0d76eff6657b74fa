// The desktop window: one GTK 3 top-level window holding the page view (a
// WebKitGTK view of the local interface), the browser panel laid over it,
// drag and drop of outside files, and the single-instance listener.
//
// Threads: everything that touches a widget runs on the GTK thread (the one
// that runs the main loop). Other threads reach it only through `post`,
// `quit`, `windowCommand` and `browserCommand`, and read only the atomic
// flags `maximized`, `active` and `closing`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "instance.h"

// GTK and WebKit types, declared the way their headers declare them, so that
// users of the host need not pull in the toolkit headers.
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace ksjson {
struct Json;
}

namespace kswin {

struct HostOptions {
    std::string title;
    std::string url;
    int width = 0;
    int height = 0;
    std::string dataDir;   // empty: the default website-data folder
    std::string iconPath;  // may be empty
};

// Created by its owner with the initial values below, then `create`d.
// Destroyed on the main thread after `run` has returned (or after a failed
// `create`).
struct Host {
    GtkWidget* window = nullptr;
    GtkWidget* overlay = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebView* browserView = nullptr;
    WebKitWebContext* context = nullptr;  // the page's
    // The browser panel's, made with the panel: ephemeral and its own, so
    // that nothing its pages set (cookies, storage, cache) reaches the
    // page's requests, and nothing of the page's (its marker cookie)
    // reaches them; cookies would otherwise cross every port of 127.0.0.1.
    WebKitWebContext* browserContext = nullptr;

    std::function<void()> onClose;
    std::function<void(const std::vector<std::string>&)> onOpenPaths;
    std::function<void(bool)> onDragActive;
    std::function<void(int, int)> onDragMove;
    std::function<void(const std::vector<std::string>&, int, int)> onDrop;
    std::function<void(const std::string&)> onBrowserEvent;
    std::function<void()> onWindowChanged;
    // The page has loaded (or failed to) for the first time, or ten seconds
    // have passed since the window was made: once.
    std::function<void()> onPageReady;
    bool pageReady = false;

    int dragX = -1, dragY = -1;
    bool dragActive = false;
    bool browserVisible = false;
    int browserX = 0, browserY = 0, browserWidth = 0, browserHeight = 0;
    std::string pendingBrowserUrl;

    std::atomic<bool> maximized{false};
    std::atomic<bool> active{true};
    std::atomic<bool> closing{false};

    int listenFd = -1;
    std::string socketPath;
    std::thread listener;

    Host() = default;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    ~Host();

    // GTK thread, once. False with err = "could not create the window" when
    // GTK gives no window.
    bool create(const HostOptions& options, std::string& err);
    // Runs the GTK main loop until the window closes; returns 0.
    int run();

    // Any thread: post a close of the window / a window command
    // ("minimize", "maximize", "close") / a browser command (JSON text).
    void quit();
    void windowCommand(const std::string& cmd);
    void browserCommand(const std::string& json);

    // GTK thread.
    void handleOpenPaths(const std::vector<std::string>& paths);
    void handleClose();
    void handleWindowState(bool isMaximized, bool isFocused);

    // Browser panel (GTK thread).
    void runBrowserCommand(const std::string& json);
    void createBrowser();
    void reportBrowser(const std::string& kind, const std::string& error);

    // Drag and drop (GTK thread).
    void handleDragMotion(int x, int y);
    void handleDragLeave();
    void handleDrop(const std::vector<std::string>& paths);
    // GTK 3 emits "drag-leave" just before "drag-drop": the leave of an
    // outside file drag is reported from an idle callback, and a drop that
    // follows cancels it, so a drop gives one "drag.state" false, not a flicker.
    void deferDragLeave();
    void cancelDeferredDragLeave();

    // Single instance: makes the socket and starts the listener thread.
    void listenForInstances();

    // Any thread: runs the work once on the GTK thread (an idle callback on
    // the default main context). Work still waiting when the loop has ended
    // never runs.
    static void post(std::function<void()> work);

    // Internal: true while the host object lives; posted host work checks it
    // so that it never runs on a destroyed host.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    unsigned leaveSource = 0;  // pending deferred drag leave, 0 when none
    // Posts work that runs only while this host still lives.
    void postToHost(std::function<void(Host&)> work);
};

// Writes "Kestrova: <message>" to standard error and, with a display, shows
// it in a modal error dialog.
void showError(const std::string& message);

// The window-state reply (see windowStateJson) of a host; host may be null
// (no window yet).
ksjson::Json windowState(const Host* host);

// Installs the five event callbacks (onWindowChanged, onDragActive,
// onDragMove, onDrop, onBrowserEvent) so that each event is built by its
// builder in events.h and handed to `publish` (App::publish). The owner
// still sets onClose and onOpenPaths itself.
void connectEvents(Host& host, std::function<void(const ksjson::Json&)> publish);

// Navigation rule of the page view, kept apart for tests: what happens to a
// navigation (newWindow false) or new-window request (true) for `uri` when
// the page is served from `origin`.
enum class PageNavigation { Allow, OpenExternally, Refuse };
PageNavigation pageNavigation(const std::string& origin, const std::string& uri, bool newWindow);
// A web address: "https://" or "http://" at the start, case-sensitive.
bool isWeb(const std::string& uri);
// The origin of a page address: up to and including the first "/" after "://".
std::string originOf(const std::string& url);
// A browser-panel coordinate clamped to a range that GTK and the display
// server can take.
int panelCoordinate(int64_t value);

}  // namespace kswin
