// Browser panel: a second web view laid over the page view at a rectangle
// the interface chooses, driven by commands and reporting its state.

#include "window_internal.h"

#include "request.h"
#include "util.h"

namespace kswin {

namespace {

// Farthest a panel edge may lie from the window's corner. Larger values would
// overflow an int or ask the display server and WebKit for surfaces they
// cannot make; a panel whose size lies beyond it stays hidden.
constexpr double kPanelLimit = 16384;

// Sent as the report's "error" when a panel load fails for any reason other than the two quiet
// cases in onBrowserLoadFailed.
constexpr const char* kUnreachable =
    "The page could not be reached. Check the address or your connection.";

// Only new-window requests are handled here; ordinary navigations and responses keep WebKit's
// default handling, so the panel may go anywhere its links lead.
gboolean onBrowserPolicy(WebKitWebView* panel, WebKitPolicyDecision* decision,
                         WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    // Links that would open a window open in the panel instead.
    std::string uri = requestUri(decision);
    webkit_policy_decision_ignore(decision);
    // An address that is not http or https is dropped: no window opens and the panel stays where
    // it was.
    if (isWeb(uri)) webkit_web_view_load_uri(panel, uri.c_str());
    return TRUE;
}

// Every load event sends a fresh state report, so the interface's loading flag and back and
// forward buttons follow the panel.
void onBrowserLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer data) {
    static_cast<Host*>(data)->reportBrowser("state", "");
}

gboolean onBrowserLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                             gpointer data) {
    // A cancelled load (a new navigation replacing it, or "stop") and a load interrupted by a
    // policy change report no error. Any other failure reports kUnreachable. Returning FALSE
    // leaves WebKit's default handling in place.
    bool quiet = error && ((error->domain == WEBKIT_NETWORK_ERROR &&
                            error->code == WEBKIT_NETWORK_ERROR_CANCELLED) ||
                           (error->domain == WEBKIT_POLICY_ERROR &&
                            error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE));
    if (!quiet) static_cast<Host*>(data)->reportBrowser("state", kUnreachable);
    return FALSE;
}

// Connected to both "notify::uri" and "notify::title", so the interface sees address and title
// changes.
void onBrowserNotify(GObject*, GParamSpec*, gpointer data) {
    static_cast<Host*>(data)->reportBrowser("state", "");
}

// A history change can alter canBack and canForward.
void onBrowserHistory(WebKitBackForwardList*, WebKitBackForwardListItem*, gpointer,
                      gpointer data) {
    static_cast<Host*>(data)->reportBrowser("state", "");
}

}  // namespace

// A bounds member cut toward zero (0 when it is not a number), held far
// enough beyond kPanelLimit that the visibility test still sees it as too
// large.
static int64_t boundsMember(const ksjson::Json& command, const char* key) {
    // Saturating at a billion keeps huge values out of range. For example, w = 5e9 becomes 1e9,
    // which is still beyond kPanelLimit, so the panel stays hidden.
    constexpr int64_t kFar = 1000000000;
    return intMember(command, key, -kFar, kFar, OutOfRange::Saturate, 0);
}

// Clamps to plus or minus kPanelLimit. For example, 20000 becomes 16384, -20000 becomes -16384,
// and 300 stays 300.
int panelCoordinate(int64_t value) {
    const int64_t limit = static_cast<int64_t>(kPanelLimit);
    return static_cast<int>(value > limit ? limit : value < -limit ? -limit : value);
}

gboolean onOverlayPosition(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation,
                           gpointer data) {
    Host* host = static_cast<Host*>(data);
    // Only the panel is placed here. FALSE lets the overlay lay out its main child, the page view,
    // itself.
    if (!host->browserView || child != GTK_WIDGET(host->browserView)) return FALSE;
    allocation->x = host->browserX;
    allocation->y = host->browserY;
    // A zero or negative size is raised to 1, so a hidden panel still gets a positive allocation.
    allocation->width = host->browserWidth < 1 ? 1 : host->browserWidth;
    allocation->height = host->browserHeight < 1 ? 1 : host->browserHeight;
    return TRUE;
}

void Host::browserCommand(const std::string& json) {
    postToHost([json](Host& host) { host.runBrowserCommand(json); });
}

void Host::runBrowserCommand(const std::string& json) {
    // A command posted before the close but run after it does nothing.
    if (closing) return;
    ksjson::Json command = ksjson::Json::parse(json);
    const std::string cmd = textMember(command, "cmd");
    // The clamped rectangle is stored even when the panel is hidden or not yet made, and
    // createBrowser uses it later.
    if (cmd == "bounds") {
        const int64_t x = boundsMember(command, "x"), y = boundsMember(command, "y");
        const int64_t w = boundsMember(command, "w"), h = boundsMember(command, "h");
        browserX = panelCoordinate(x);
        browserY = panelCoordinate(y);
        browserWidth = panelCoordinate(w);
        browserHeight = panelCoordinate(h);
        // Visibility is tested on the unclamped sizes. For example, w = 20000 is stored as 16384
        // but hides the panel, and w = 4 hides it too.
        browserVisible = flagMember(command, "visible") && w > 4 && h > 4 && w <= kPanelLimit && h <= kPanelLimit;
        if (browserView && overlay) {
            gtk_widget_set_visible(GTK_WIDGET(browserView), browserVisible);
            gtk_widget_queue_resize(overlay);
        }
    } else if (cmd == "navigate") {
        const std::string url = textMember(command, "url");
        // A non-web address is ignored without a report.
        if (!isWeb(url)) return;
        if (browserView) {
            webkit_web_view_load_uri(browserView, url.c_str());
        } else {
            // The first "navigate" makes the panel, which loads this address once it exists.
            pendingBrowserUrl = url;
            createBrowser();
        }
    } else if (!browserView) {
        return;
    } else if (cmd == "back") {
        webkit_web_view_go_back(browserView);
    } else if (cmd == "forward") {
        webkit_web_view_go_forward(browserView);
    } else if (cmd == "reload") {
        webkit_web_view_reload(browserView);
    } else if (cmd == "stop") {
        webkit_web_view_stop_loading(browserView);
    } else if (cmd == "devtools") {
        webkit_web_inspector_show(webkit_web_view_get_inspector(browserView));
    }
}

void Host::createBrowser() {
    // Does nothing when a panel already exists, or when create has not made the page context and
    // overlay.
    if (browserView || !context || !overlay) return;
    // A context of the panel's own, keeping its data in memory only: the
    // page's context would share its cookie jar with whatever the panel
    // shows on any port of 127.0.0.1, both ways.
    if (!browserContext) {
        browserContext = webkit_web_context_new_ephemeral();
        webkit_web_context_set_cache_model(browserContext, WEBKIT_CACHE_MODEL_WEB_BROWSER);
    }
    browserView = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(browserContext));
    WebKitSettings* settings = webkit_web_view_get_settings(browserView);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_enable_smooth_scrolling(settings, TRUE);
    GdkRGBA background = {15.0 / 255.0, 23.0 / 255.0, 34.0 / 255.0, 1.0};
    webkit_web_view_set_background_color(browserView, &background);

    // Each handler carries this host as its data, the key by which detachHostSignals disconnects
    // them when the window goes.
    g_signal_connect(browserView, "decide-policy", G_CALLBACK(onBrowserPolicy), this);
    g_signal_connect(browserView, "load-changed", G_CALLBACK(onBrowserLoadChanged), this);
    g_signal_connect(browserView, "load-failed", G_CALLBACK(onBrowserLoadFailed), this);
    g_signal_connect(browserView, "notify::uri", G_CALLBACK(onBrowserNotify), this);
    g_signal_connect(browserView, "notify::title", G_CALLBACK(onBrowserNotify), this);
    g_signal_connect(webkit_web_view_get_back_forward_list(browserView), "changed",
                     G_CALLBACK(onBrowserHistory), this);

    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), GTK_WIDGET(browserView));
    // Applies any bounds received before the panel existed.
    gtk_widget_set_visible(GTK_WIDGET(browserView), browserVisible);
    gtk_widget_queue_resize(overlay);

    if (!pendingBrowserUrl.empty()) {
        webkit_web_view_load_uri(browserView, pendingBrowserUrl.c_str());
        // Cleared so that a later createBrowser does not reload it.
        pendingBrowserUrl.clear();
    }
}

// With no panel, the report says not loading, with no back or forward, and holds no url or title.
// Each of those two appears only when WebKit gives a value.
void Host::reportBrowser(const std::string& kind, const std::string& error) {
    if (!onBrowserEvent) return;
    ksjson::Json report = ksjson::Json::object();
    report.set("kind", kind);
    if (!error.empty()) report.set("error", error);
    bool loading = false, canBack = false, canForward = false;
    if (browserView) {
        loading = webkit_web_view_is_loading(browserView);
        canBack = webkit_web_view_can_go_back(browserView);
        canForward = webkit_web_view_can_go_forward(browserView);
        if (const gchar* uri = webkit_web_view_get_uri(browserView)) report.set("url", uri);
        if (const gchar* title = webkit_web_view_get_title(browserView)) report.set("title", title);
    }
    report.set("loading", loading);
    report.set("canBack", canBack);
    report.set("canForward", canForward);
    onBrowserEvent(report.dump());
}

}  // namespace kswin
