// Drag and drop of outside files over the page view: tracks the drag,
// reports its position and hands dropped local files to the interface.
// Drags from inside the process, or without a URI list, stay WebKit's.
#include "window_internal.h"

namespace kswin {

namespace {

bool isOutsideFileDrag(GdkDragContext* context) {
    if (gtk_drag_get_source_widget(context)) return false;
    GdkAtom uriList = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uriList) return true;
    return false;
}

gboolean onDragMotion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time,
                      gpointer data) {
    if (!isOutsideFileDrag(context)) return FALSE;
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    static_cast<Host*>(data)->handleDragMotion(x, y);
    return TRUE;
}

void onDragLeave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    if (!isOutsideFileDrag(context)) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK sends a leave just before every drop; a drop that follows cancels it.
    static_cast<Host*>(data)->deferDragLeave();
}

gboolean onDragDrop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                    gpointer data) {
    if (!isOutsideFileDrag(context)) return FALSE;
    Host* host = static_cast<Host*>(data);
    host->cancelDeferredDragLeave();
    host->handleDragMotion(x, y);
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
}

void onDragDataReceived(GtkWidget* widget, GdkDragContext* context, gint, gint,
                        GtkSelectionData* selection, guint, guint time, gpointer data) {
    if (!isOutsideFileDrag(context)) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
        for (gchar** u = uris; *u; ++u) {
            if (gchar* name = g_filename_from_uri(*u, nullptr, nullptr)) {
                paths.emplace_back(name);
                g_free(name);
            }
        }
        g_strfreev(uris);
    }
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    Host* host = static_cast<Host*>(data);
    if (paths.empty())
        host->handleDragLeave();
    else
        host->handleDrop(paths);
}

gboolean runDeferredLeave(gpointer data) {
    Host* host = static_cast<Host*>(data);
    host->leaveSource = 0;
    host->handleDragLeave();
    return G_SOURCE_REMOVE;
}

}  // namespace

void connectDragSignals(Host& host) {
    g_signal_connect(host.view, "drag-motion", G_CALLBACK(onDragMotion), &host);
    g_signal_connect(host.view, "drag-leave", G_CALLBACK(onDragLeave), &host);
    g_signal_connect(host.view, "drag-drop", G_CALLBACK(onDragDrop), &host);
    g_signal_connect(host.view, "drag-data-received", G_CALLBACK(onDragDataReceived), &host);
}

void Host::deferDragLeave() {
    if (leaveSource == 0)
        leaveSource = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, runDeferredLeave, this, nullptr);
}

void Host::cancelDeferredDragLeave() {
    if (leaveSource != 0) {
        g_source_remove(leaveSource);
        leaveSource = 0;
    }
}

void Host::handleDragMotion(int x, int y) {
    // A leave still pending means the drag really left before coming back:
    // report it first, so the interface sees the drag end and start again.
    if (leaveSource != 0) {
        cancelDeferredDragLeave();
        handleDragLeave();
    }
    if (!dragActive) {
        dragActive = true;
        if (onDragActive) onDragActive(true);
    }
    if (x == dragX && y == dragY) return;
    dragX = x;
    dragY = y;
    if (onDragMove) onDragMove(x, y);
}

void Host::handleDragLeave() {
    cancelDeferredDragLeave();
    if (!dragActive) return;
    dragActive = false;
    if (onDragActive) onDragActive(false);
}

void Host::handleDrop(const std::vector<std::string>& paths) {
    int x = dragX, y = dragY;
    handleDragLeave();
    dragX = -1;
    dragY = -1;
    if (onDrop)
        onDrop(paths, x, y);
    else
        handleOpenPaths(paths);
}

}  // namespace kswin
