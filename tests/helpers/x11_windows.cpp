/*
 * Looks at the test display from outside, as a window manager would, opening a fresh Xlib
 * connection for each call and closing it on return. The window search walks the whole tree from
 * the root window and keeps every viewable window whose title, and optionally whose _NET_WM_PID,
 * matches. While it walks, a do-nothing error handler is installed, and it is removed only after
 * XSync has drained the errors. The close request is a WM_PROTOCOLS client message carrying
 * WM_DELETE_WINDOW.
 */
#include "x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kstest {

namespace {

// Connects to the display named by $DISPLAY and closes it when it leaves scope; d stays null if
// the open fails, and every caller checks for that.
struct Display_ {
    Display* d = XOpenDisplay(nullptr);
    ~Display_() {
        if (d) XCloseDisplay(d);
    }
};

std::string titleOf(Display* d, Window w) {
    XTextProperty prop{};
    std::string title;
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    // Only a UTF8_STRING-encoded _NET_WM_NAME is used; for its 8-bit items, nitems is the byte
    // count.
    if (XGetTextProperty(d, w, &prop, netName) && prop.value && prop.encoding == utf8)
        title.assign(reinterpret_cast<char*>(prop.value), prop.nitems);
    if (prop.value) XFree(prop.value);
    // An absent or empty UTF-8 name falls back to the plain WM_NAME.
    if (!title.empty()) return title;
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) title = name;
    if (name) XFree(name);
    return title;
}

// The process id the window's owner gave it, or 0.
long pidOf(Display* d, Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    // Asks for one 32-bit CARDINAL; Xlib hands 32-bit items back as longs, which is why the data
    // is read as a long.
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data && format == 32 && count == 1)
        pid = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return pid;
}

void collect(Display* d, Window w, const std::string& title, long pid, std::vector<unsigned long>& out) {
    XWindowAttributes attrs{};
    // A window is tested before its children, so matches come out in depth-first pre-order; the
    // pid is looked up only when a filter is given.
    if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable && titleOf(d, w) == title &&
        (pid == 0 || pidOf(d, w) == pid))
        out.push_back(w);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    // A window that is gone fails the query and ends this branch.
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) collect(d, children[i], title, pid, out);
    if (children) XFree(children);
}

// A window that went away between the listing and a look at it is no error.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::vector<unsigned long> viewableWindowsTitled(const std::string& title, long pid) {
    std::vector<unsigned long> out;
    Display_ display;
    if (!display.d) return out;
    auto previous = XSetErrorHandler(ignoreErrors);
    collect(display.d, DefaultRootWindow(display.d), title, pid, out);
    // Flushes the errors from the walk while ignoreErrors is still the handler.
    XSync(display.d, False);
    XSetErrorHandler(previous);
    return out;
}

bool sendCloseButton(unsigned long window) {
    Display_ display;
    if (!display.d) return false;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(display.d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display.d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // Sent directly to the window with an empty event mask; the XSync that follows delivers it
    // before the connection closes.
    XSendEvent(display.d, window, False, NoEventMask, &ev);
    XSync(display.d, False);
    return true;
}

}  // namespace kstest
