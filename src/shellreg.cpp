/*
 * Writes and removes the user's own desktop entry and icon under the XDG data folder, then reruns
 * the desktop and icon cache tools so menus see the change. The Exec line names the program taken
 * from APPIMAGE when that names an existing file, else from /proc/self/exe. A window pointer is
 * also kept here, in an atomic, for the folder chooser to use as its parent.
 */
#include "shellreg.h"

#include "proc.h"
#include "util.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace ksshell {

namespace {

// Atomic so one thread can set the parent and another read it without a lock.
std::atomic<GtkWidget*> g_dialogParent{nullptr};

std::string dataHome() { return ksutil::xdgDir("XDG_DATA_HOME", ".local/share"); }
std::string applicationsDir() { return dataHome() + "/applications"; }
std::string iconsDir() { return dataHome() + "/icons/hicolor"; }

std::string programPath() {
    const char* appimage = std::getenv("APPIMAGE");
    // An AppImage runs from a mount that goes away, so the image file, not /proc/self/exe, is what
    // the entry must launch.
    if (appimage && *appimage && ksutil::fileExists(appimage)) return appimage;
    char buf[4096];
    // readlink writes no terminator, so the length it returns bounds the string; one byte is held
    // back from the buffer.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // With no readable link, the bare name leaves the lookup to the launcher's PATH.
    if (n <= 0) return "kestrova";
    return std::string(buf, size_t(n));
}

// One argument of an Exec line: quoted when it holds anything but plain
// characters, with the four characters the format reserves escaped.
std::string execArgument(const std::string& s) {
    // An empty argument is never plain, so it becomes "" and still counts as one argument.
    bool plain = !s.empty();
    for (unsigned char c : s)
        if (!(isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '+')) plain = false;
    if (plain) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    // A literal percent sign is written twice in an Exec value.
    std::string escaped;
    // Doubling runs after quoting, so "a%b" becomes "a%%b" inside its quotes.
    for (char c : out) {
        escaped += c;
        if (c == '%') escaped += '%';
    }
    return escaped;
}

// The icon shipped beside the program, if any.
std::string sourceIcon() {
    std::string exe = programPath();
    std::string dir = ksutil::dirName(exe);
    // Tried in order: assets beside the program, assets one folder up, then the system icon theme.
    for (const std::string& cand :
         {ksutil::pathJoin(dir, "assets/kestrova.png"),
          ksutil::pathJoin(ksutil::dirName(dir), "assets/kestrova.png"),
          std::string("/usr/share/icons/hicolor/256x256/apps/kestrova.png")}) {
        if (ksutil::fileExists(cand)) return cand;
    }
    return "";
}

void refreshDatabases() {
    ksproc::Options opts;
    // Each tool gets at most 15 seconds, so a hung tool cannot hold registration.
    opts.timeoutMs = 15000;
    ksproc::run("update-desktop-database -q " + ksproc::quote(applicationsDir()) +
                    " >/dev/null 2>&1",
                opts);
    ksproc::run("gtk-update-icon-cache -q -t " + ksproc::quote(iconsDir()) + " >/dev/null 2>&1",
                opts);
}

}  // namespace

std::string desktopEntryPath() { return applicationsDir() + "/kestrova.desktop"; }
std::string iconPath() { return iconsDir() + "/256x256/apps/kestrova.png"; }

bool registerShell(std::string& error) {
    std::string dir = applicationsDir();
    // ensureDir accepts a name that exists as anything; a file there is
    // no folder to write into.
    if (!ksutil::ensureDir(dir) || !ksutil::dirExists(dir)) {
        error = "could not create " + dir;
        return false;
    }
    std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Kestrova\n"
        "GenericName=Code Editor\n"
        "Comment=Code editor with the Claude agent built in\n"
        "Exec=" + execArgument(programPath()) + " %F\n"
        "Icon=kestrova\n"
        "Terminal=false\n"
        "StartupWMClass=kestrova\n"
        "Categories=Development;TextEditor;IDE;\n"
        "MimeType=text/plain;inode/directory;\n";
    std::string path = desktopEntryPath();
    if (!ksutil::writeFileRaw(path, entry)) {
        error = "could not write " + path;
        return false;
    }
    std::string icon = sourceIcon();
    // A missing or uncopyable icon does not fail registration; the entry alone is enough.
    if (!icon.empty() && ksutil::ensureDir(ksutil::dirName(iconPath()))) {
        std::string bytes;
        if (ksutil::readFileRaw(icon, bytes)) ksutil::writeFileRaw(iconPath(), bytes);
    }
    refreshDatabases();
    return true;
}

bool unregisterShell(std::string& error) {
    std::string path = desktopEntryPath();
    // An entry that is already gone counts as removed, so unregistering twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = "could not remove " + path;
        return false;
    }
    ::unlink(iconPath().c_str());
    refreshDatabases();
    return true;
}

void setDialogParent(GtkWidget* window) { g_dialogParent = window; }
GtkWidget* dialogParent() { return g_dialogParent.load(); }

}  // namespace ksshell
