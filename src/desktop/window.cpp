// Window host: the top-level window, the page view and its navigation
// policy, window state, window commands, closing, and the bridge by which
// other threads reach the GTK thread. The browser panel lives in
// window_browser.cpp, drag and drop in window_dnd.cpp, the single-instance
// socket in instance.cpp.
#include "window.h"
#include "window_internal.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "events.h"
#include "json.h"
#include "own_folder.h"
#include "shellreg.h"
#include "util.h"

namespace kswin {

namespace {

// What the page view's "decide-policy" connection carries; freed by the
// connection's destroy notification.
struct PagePolicy {
    Host* host;
    std::string origin;
};

void freePagePolicy(gpointer data, GClosure*) { delete static_cast<PagePolicy*>(data); }

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Host*>(data)->handleClose();
    return FALSE;
}

gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    bool focused = (event->new_window_state & GDK_WINDOW_STATE_FOCUSED) != 0;
    static_cast<Host*>(data)->handleWindowState(maximized, focused);
    return FALSE;
}

// The window is going away: no signal may reach the host from here on, and
// the widget pointers are no longer valid.
void onWindowDestroy(GtkWidget*, gpointer data) {
    Host* host = static_cast<Host*>(data);
    host->cancelDeferredDragLeave();
    detachHostSignals(*host);
    if (host->window) g_signal_handlers_disconnect_by_data(host->window, host);
    host->window = nullptr;
    host->overlay = nullptr;
    host->view = nullptr;
    host->browserView = nullptr;
}

gboolean onPagePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                      WebKitPolicyDecisionType type, gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    const PagePolicy* policy = static_cast<const PagePolicy*>(data);
    std::string uri = requestUri(decision);
    PageNavigation what = pageNavigation(
        policy->origin, uri, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION);
    if (what == PageNavigation::Allow) return FALSE;
    webkit_policy_decision_ignore(decision);
    if (what == PageNavigation::OpenExternally) {
        // A failure (no browser configured) leaves the page where it is.
        g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
    }
    return TRUE;
}

void pageReady(Host* host) {
    if (host->pageReady) return;
    host->pageReady = true;
    if (host->onPageReady) host->onPageReady();
}

void onPageLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) pageReady(static_cast<Host*>(data));
}

gboolean pageReadyAnyway(gpointer data) {
    pageReady(static_cast<Host*>(data));
    return G_SOURCE_REMOVE;
}

gboolean onPageContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                           gpointer) {
    return TRUE;
}

gboolean runPosted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void freePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// How long a close waits for the folder requests it cancelled to be
// answered, so that their replies leave before the server stops.
constexpr int kCancelledPicksWaitMs = 2000;

// Every close of the window: the close button, "close" and `quit`. An open
// folder chooser is ended first (its request answers as cancelled), and the
// close goes on once the chooser's run has returned. The close button's road
// (delete-event, then destroy) is then taken at once: a close left to GTK is
// dropped while a modal dialog holds the input, and the window could never
// be closed again.
void requestClose(Host& host) {
    if (!host.window || host.closing) return;
    if (ksshell::endFolderChoosers()) {
        host.postToHost([](Host& h) { requestClose(h); });
        return;
    }
    ksshell::waitFolderPicksDone(kCancelledPicksWaitMs);
    GtkWidget* window = host.window;
    g_object_ref(window);
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    if (GdkWindow* own = gtk_widget_get_window(window)) event->any.window = GDK_WINDOW(g_object_ref(own));
    event->any.send_event = TRUE;
    bool kept = gtk_widget_get_realized(window) && gtk_widget_event(window, event);
    gdk_event_free(event);
    if (!kept) {
        host.handleClose();  // once only: a second call does nothing
        gtk_widget_destroy(window);
    }
    g_object_unref(window);
}

// The host whose window the display's close requests go to (GTK thread).
Host* g_eventHost = nullptr;

// Every event of the display passes here first: a close request for the
// window takes requestClose, which a modal dialog cannot swallow.
void onDisplayEvent(GdkEvent* event, gpointer) {
    Host* host = g_eventHost;
    if (event->type == GDK_DELETE && host && host->window &&
        event->any.window == gtk_widget_get_window(host->window)) {
        requestClose(*host);
        return;
    }
    gtk_main_do_event(event);
}

}  // namespace

// ---- helpers shared by the window sources --------------------------------

std::string requestUri(WebKitPolicyDecision* decision) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (!action) return "";
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (!request) return "";
    const gchar* uri = webkit_uri_request_get_uri(request);
    return uri ? uri : "";
}

bool isWeb(const std::string& uri) {
    return ksutil::startsWith(uri, "https://") || ksutil::startsWith(uri, "http://");
}

std::string originOf(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    size_t slash = url.find('/', scheme + 3);
    if (slash == std::string::npos) return url;
    return url.substr(0, slash + 1);
}

PageNavigation pageNavigation(const std::string& origin, const std::string& uri, bool newWindow) {
    if (!newWindow && ((!origin.empty() && ksutil::startsWith(uri, origin)) ||
                       ksutil::startsWith(uri, "about:") || ksutil::startsWith(uri, "blob:") ||
                       ksutil::startsWith(uri, "data:")))
        return PageNavigation::Allow;
    return isWeb(uri) ? PageNavigation::OpenExternally : PageNavigation::Refuse;
}

void detachHostSignals(Host& host) {
    if (host.view) {
        g_signal_handlers_disconnect_by_data(host.view, &host);
        g_signal_handlers_disconnect_matched(host.view, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(onPagePolicy), nullptr);
    }
    if (host.browserView) {
        g_signal_handlers_disconnect_by_data(host.browserView, &host);
        g_signal_handlers_disconnect_by_data(
            webkit_web_view_get_back_forward_list(host.browserView), &host);
    }
    if (host.overlay) g_signal_handlers_disconnect_by_data(host.overlay, &host);
}

// ---- Host ----------------------------------------------------------------

Host::~Host() {
    closing = true;
    if (g_eventHost == this) g_eventHost = nullptr;
    cancelDeferredDragLeave();
    if (window) gtk_widget_destroy(window);  // only when the window never closed
    // The views went with the window and hold their own references; ours
    // keep the contexts' network processes alive until the host ends.
    for (WebKitWebContext** own : {&browserContext, &context}) {
        if (*own) g_object_unref(*own);
        *own = nullptr;
    }
    if (listenFd >= 0) ::shutdown(listenFd, SHUT_RDWR);
    if (listener.joinable()) listener.join();
    if (listenFd >= 0) {
        ::close(listenFd);
        listenFd = -1;
    }
    if (!socketPath.empty()) ::unlink(socketPath.c_str());
    // Posted host work that has not run yet never will. Only now: the
    // listener thread reads `alive` when it posts.
    alive.reset();
}

bool Host::create(const HostOptions& options, std::string& err) {
    // The web view keeps the page (its address holds the session token) and
    // its storage here, by path: folders only the user may enter, on a way
    // from the user's own base that no other account can change (checked
    // folder by folder). When either fails it keeps nothing on disk rather
    // than use a folder others may reach.
    const ksutil::OwnFolder data =
        options.dataDir.empty()
            ? ksutil::ownFolder(ksutil::Place::Data, {"webview"})
            : ksutil::openOwnFolder({ksutil::dirName(options.dataDir), {}, {ksutil::baseName(options.dataDir)}});
    const ksutil::OwnFolder cache = ksutil::ownFolder(ksutil::Place::Cache, {"webview"});
    const bool kept = data && cache;
    if (!kept)
        std::fprintf(stderr, "Kestrova: the web view keeps nothing on disk (%s)\n",
                     (data ? cache : data).error().c_str());

    WebKitWebsiteDataManager* manager =
        kept ? webkit_website_data_manager_new("base-data-directory", data.path().c_str(), "base-cache-directory",
                                               cache.path().c_str(), nullptr)
             : webkit_website_data_manager_new_ephemeral();
    context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_WEB_BROWSER);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) {
        err = "could not create the window";
        return false;
    }
    g_signal_connect(window, "destroy", G_CALLBACK(onWindowDestroy), this);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    gtk_window_set_icon_name(GTK_WINDOW(window), "kestrova");
    if (!options.iconPath.empty() && ksutil::fileExists(options.iconPath))
        gtk_window_set_icon_from_file(GTK_WINDOW(window), options.iconPath.c_str(), nullptr);

    overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window), overlay);

    view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_smooth_scrolling(settings, TRUE);
    GdkRGBA background = {15.0 / 255.0, 23.0 / 255.0, 34.0 / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &background);

    g_signal_connect_data(view, "decide-policy", G_CALLBACK(onPagePolicy),
                          new PagePolicy{this, originOf(options.url)}, freePagePolicy,
                          GConnectFlags(0));
    g_signal_connect(view, "context-menu", G_CALLBACK(onPageContextMenu), this);
    connectDragSignals(*this);

    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    g_signal_connect(overlay, "get-child-position", G_CALLBACK(onOverlayPosition), this);

    g_signal_connect(window, "window-state-event", G_CALLBACK(onWindowState), this);
    g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), this);
    // Installed once; with no host it hands every event on to GTK.
    static bool filtering = (gdk_event_handler_set(onDisplayEvent, nullptr, nullptr), true);
    (void)filtering;
    g_eventHost = this;

    // A failed load ends with WEBKIT_LOAD_FINISHED too; one that never
    // ends is given ten seconds.
    g_signal_connect(view, "load-changed", G_CALLBACK(onPageLoadChanged), this);
    g_timeout_add_seconds(10, pageReadyAnyway, this);
    webkit_web_view_load_uri(view, options.url.c_str());
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));

    listenForInstances();
    return true;
}

int Host::run() {
    gtk_main();
    return 0;
}

void Host::post(std::function<void()> work) {
    if (!work) return;
    auto* item = new std::function<void()>(std::move(work));
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, runPosted, item, freePosted);
}

void Host::postToHost(std::function<void(Host&)> work) {
    if (!work) return;
    std::weak_ptr<bool> token = alive;
    Host* self = this;
    post([token, self, work = std::move(work)] {
        if (token.lock()) work(*self);
    });
}

void Host::quit() {
    postToHost([](Host& host) { requestClose(host); });
}

void Host::windowCommand(const std::string& cmd) {
    postToHost([cmd](Host& host) {
        if (!host.window || host.closing) return;
        GtkWindow* w = GTK_WINDOW(host.window);
        if (cmd == "minimize") {
            gtk_window_iconify(w);
        } else if (cmd == "maximize") {
            if (gtk_window_is_maximized(w))
                gtk_window_unmaximize(w);
            else
                gtk_window_maximize(w);
        } else if (cmd == "close") {
            requestClose(host);
        }
    });
}

void Host::handleOpenPaths(const std::vector<std::string>& paths) {
    if (window && !closing) gtk_window_present(GTK_WINDOW(window));
    if (!paths.empty() && onOpenPaths) onOpenPaths(paths);
}

void Host::handleClose() {
    if (closing.exchange(true)) return;
    if (onClose) onClose();
    gtk_main_quit();
}

void Host::handleWindowState(bool isMaximized, bool isFocused) {
    bool wasMaximized = maximized.exchange(isMaximized);
    bool wasActive = active.exchange(isFocused);
    if ((wasMaximized != isMaximized || wasActive != isFocused) && onWindowChanged)
        onWindowChanged();
}

void showError(const std::string& message) {
    std::fprintf(stderr, "Kestrova: %s\n", message.c_str());
    if (!gdk_display_get_default()) return;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Kestrova");
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

// ---- window state and events ----------------------------------------------

ksjson::Json windowState(const Host* host) {
    return windowStateJson(host != nullptr && host->maximized.load(), host == nullptr || host->active.load());
}

void connectEvents(Host& host, std::function<void(const ksjson::Json&)> publish) {
    if (!publish) return;
    Host* h = &host;
    host.onWindowChanged = [h, publish] { publish(windowStateEvent(h->maximized.load(), h->active.load())); };
    host.onDragActive = [publish](bool active) { publish(dragStateEvent(active)); };
    host.onDragMove = [publish](int x, int y) { publish(dragOverEvent(x, y)); };
    host.onDrop = [publish](const std::vector<std::string>& paths, int x, int y) {
        publish(filesDroppedEvent(paths, x, y));
    };
    host.onBrowserEvent = [publish](const std::string& report) { publish(browserEventFromReport(report)); };
}

}  // namespace kswin
