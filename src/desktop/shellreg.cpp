#include "shellreg.h"

#include "own_folder.h"
#include "proc.h"
#include "util.h"
#include "window.h"

#include <gtk/gtk.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace ksshell {

const char* const kMimeTypes =
    "inode/directory;text/plain;text/markdown;text/x-markdown;application/json;application/xml;"
    "text/xml;application/x-yaml;text/x-yaml;application/toml;text/x-toml;text/csv;text/x-log;"
    "application/javascript;text/javascript;application/typescript;text/x-typescript;text/css;"
    "text/x-scss;text/html;image/svg+xml;text/x-csrc;text/x-chdr;text/x-c++src;text/x-c++hdr;"
    "text/x-csharp;text/x-python;text/x-python3;text/rust;text/x-rust;text/x-go;text/x-java;"
    "application/x-php;application/x-ruby;text/x-sql;application/sql;text/x-lua;text/x-glsl;"
    "application/x-shellscript;text/x-shellscript;text/x-patch;text/x-diff;text/x-makefile;"
    "text/x-cmake;";

namespace {

std::string dataHome() { return ksutil::xdgDir("XDG_DATA_HOME", ".local/share"); }

std::string selfExe() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, 4095);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// A folder below the data folder, by the checked way: the desktop runs what
// the entry there names, and takes the icon and file types from there, so
// no other account may be able to change any of it. Missing folders are
// made unless `create` is false.
ksutil::OwnFolder dataFolder(const std::vector<std::string>& parts, bool create = true) {
    ksutil::FolderWay way = ksutil::placeWay(ksutil::Place::Data);
    if (way.base.empty()) return ksutil::OwnFolder::failed("there is no home folder to register in (HOME is not set)");
    way.user.insert(way.user.end(), parts.begin(), parts.end());
    return ksutil::openOwnFolder(way, create);
}

// Why a folder could not be used: the check's own reason when another
// account could change it, else that it could not be made.
std::string folderFailure(const ksutil::OwnFolder& folder, const std::string& path) {
    return folder.refused() ? folder.error() : "could not create " + path;
}

void refreshDesktopDatabase() {
    ksproc::Options options;
    options.timeoutMs = kCacheToolsTimeoutMs;
    std::string home = dataHome();
    ksproc::run("update-desktop-database -q " + ksproc::quote(home + "/applications") +
                    " >/dev/null 2>&1; gtk-update-icon-cache -q -t -f " +
                    ksproc::quote(home + "/icons/hicolor") + " >/dev/null 2>&1",
                options);
}

// Copies the first icon found beside the program into the icon theme. A
// program without an icon registers without one; an icon found but not
// written is a failure (error set), and the next sources are not tried.
bool copyIcon(std::string& error) {
    std::string exe = selfExe();
    std::string dir = exe.empty() ? "." : ksutil::dirName(exe);
    if (dir.empty()) dir = ".";
    for (const std::string& candidate :
         {dir + "/assets/kestrova.png", ksutil::dirName(dir) + "/assets/kestrova.png",
          dir + "/../share/icons/hicolor/256x256/apps/kestrova.png"}) {
        std::string bytes;
        if (!ksutil::readFileRaw(candidate, bytes)) continue;
        const ksutil::OwnFolder folder = dataFolder({"icons", "hicolor", "256x256", "apps"});
        if (!folder) {
            error = folderFailure(folder, ksutil::dirName(iconPath()));
            return false;
        }
        if (!ksutil::replaceFileAt(folder.fd(), ksutil::baseName(iconPath()), bytes, 0644)) {
            error = "could not write " + iconPath();
            return false;
        }
        return true;
    }
    return true;
}

}  // namespace

std::string runningProgram() {
    const char* appimage = std::getenv("APPIMAGE");
    if (appimage && *appimage) return appimage;
    return selfExe();
}

// "" without a home folder: nothing is registered then.
std::string entryPath() {
    const std::string home = dataHome();
    return home.empty() ? home : home + "/applications/" + kEntryName;
}
std::string iconPath() {
    const std::string home = dataHome();
    return home.empty() ? home : home + "/icons/hicolor/256x256/apps/kestrova.png";
}

std::string execQuote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '$' || c == '\\' || c == '`') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string execProgram(const std::string& value) {
    if (value.empty()) return "";
    if (value[0] != '"') return value.substr(0, value.find(' '));
    std::string out;
    for (size_t i = 1; i < value.size(); ++i) {
        char c = value[i];
        if (c == '"') break;
        if (c == '\\' && i + 1 < value.size()) c = value[++i];
        out += c;
    }
    return out;
}

bool registerShell(std::string& error) {
    std::string program = runningProgram();
    const std::string home = dataHome();
    if (home.empty()) {
        error = "there is no home folder to register in (HOME is not set)";
        return false;
    }
    // A data folder made here is the user's alone.
    const ksutil::OwnFolder applications = dataFolder({"applications"});
    if (!applications) {
        error = folderFailure(applications, home + "/applications");
        return false;
    }
    // First, so that a failure leaves no entry naming an icon that is not there.
    if (!copyIcon(error)) return false;
    std::string exec = execQuote(program);
    std::string entry = std::string(
                            "[Desktop Entry]\n"
                            "Type=Application\n"
                            "Name=Kestrova\n"
                            "GenericName=Code Editor\n"
                            "Comment=A code editor with Claude built in\n"
                            "Exec=") +
                        exec + " %F\n" +
                        "Icon=kestrova\n"
                        "Terminal=false\n"
                        "StartupNotify=true\n"
                        "StartupWMClass=kestrova\n"
                        "Categories=Development;IDE;TextEditor;\n"
                        "Keywords=code;editor;ide;claude;\n"
                        "MimeType=" +
                        kMimeTypes +
                        "\n"
                        "Actions=new-window;\n"
                        "\n"
                        "[Desktop Action new-window]\n"
                        "Name=Open Kestrova\n"
                        "Exec=" +
                        exec + "\n";
    // The mode is given to the temporary before the rename: a chmod by name
    // afterwards could reach a link's target.
    if (!ksutil::replaceFileAt(applications.fd(), kEntryName, entry, 0755)) {
        error = "could not write " + entryPath();
        return false;
    }
    refreshDesktopDatabase();
    return true;
}

bool unregisterShell(std::string& error) {
    // Nothing is removed, nor the caches rebuilt, in a folder another
    // account could change; a missing folder holds nothing to remove.
    const ksutil::OwnFolder applications = dataFolder({"applications"}, false);
    const ksutil::OwnFolder icons = dataFolder({"icons", "hicolor", "256x256", "apps"}, false);
    for (const ksutil::OwnFolder* folder : {&applications, &icons}) {
        if (folder->refused()) {
            error = folder->error();
            return false;
        }
    }
    struct stat st;
    if (applications && ::fstatat(applications.fd(), kEntryName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(st.st_mode) && ::unlinkat(applications.fd(), kEntryName, 0) != 0) {
        error = "could not remove " + entryPath();
        return false;
    }
    if (icons) ::unlinkat(icons.fd(), ksutil::baseName(iconPath()).c_str(), 0);
    refreshDesktopDatabase();
    return true;
}

Status status() {
    Status st;
    st.currentExecutable = runningProgram();
    std::string found;
    for (const std::string& candidate :
         {entryPath(), std::string("/usr/share/applications/") + kEntryName,
          std::string("/usr/local/share/applications/") + kEntryName}) {
        if (ksutil::fileExists(candidate)) {
            found = candidate;
            break;
        }
    }
    if (found.empty()) return st;
    st.registered = true;
    std::string text;
    if (ksutil::readFileRaw(found, text)) {
        for (const std::string& raw : ksutil::split(text, '\n')) {
            std::string line = ksutil::trim(raw);
            if (ksutil::startsWith(line, "Exec=")) {
                st.registeredExecutable = execProgram(line.substr(5));
                break;
            }
        }
    }
    std::string resolved = st.registeredExecutable;
    if (!resolved.empty() && resolved.find('/') == std::string::npos) {
        resolved = ksutil::findOnPath(resolved);
        char real[PATH_MAX];
        if (!resolved.empty() && ::realpath(resolved.c_str(), real)) resolved = real;
    }
    st.stale = resolved != st.currentExecutable;
    return st;
}

// ---- folder chooser -------------------------------------------------------

namespace {

// Written once by the main thread before the main loop runs; read on the
// GTK thread only.
GtkWidget* g_parent = nullptr;

struct Request {
    std::mutex mutex;  // guards done and path
    std::condition_variable wake;
    bool done = false;
    std::string path;

    void answer(const std::string& chosen) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (done) return;  // cancelled meanwhile: the first answer stands
            path = chosen;
            done = true;
        }
        wake.notify_all();
    }
    bool isDone() {
        std::lock_guard<std::mutex> lock(mutex);
        return done;
    }
};

// The requests now waiting, so that a stopping server can answer them.
struct Waiting {
    std::mutex mutex;  // guards requests
    std::condition_variable left;  // notified as each request stops waiting
    std::set<std::shared_ptr<Request>> requests;
};
Waiting& waiting() {
    static Waiting* w = new Waiting();  // lives to exit: handlers may outlast statics
    return *w;
}

// The choosers showing now, innermost last (GTK thread only), so that a
// closing window can end them.
std::vector<GtkNativeDialog*> g_open;

gboolean runFolderChooser(gpointer data) {
    std::shared_ptr<Request> request = *static_cast<std::shared_ptr<Request>*>(data);
    if (request->isDone()) return G_SOURCE_REMOVE;  // cancelled before it could show
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        "Open a folder in Kestrova", g_parent ? GTK_WINDOW(g_parent) : nullptr,
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Open", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    std::string result;
    g_open.push_back(GTK_NATIVE_DIALOG(chooser));
    gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
    g_open.erase(std::find(g_open.begin(), g_open.end(), GTK_NATIVE_DIALOG(chooser)));
    if (response == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
            result = name;
            g_free(name);
        }
    }
    g_object_unref(chooser);
    request->answer(result);
    return G_SOURCE_REMOVE;
}

}  // namespace

void setDialogParent(GtkWidget* window) { g_parent = window; }

std::string pickFolder() {
    auto request = std::make_shared<Request>();
    {
        // Checked under the same lock that cancelFolderPicks takes after the
        // stop switch is set: a request is either answered by it or never
        // starts waiting.
        std::lock_guard<std::mutex> lock(waiting().mutex);
        if (ksproc::terminating()) return "";
        waiting().requests.insert(request);
    }
    // The holder is freed when the callback is done with, or when the source
    // goes away unrun.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, runFolderChooser, new std::shared_ptr<Request>(request),
                    [](gpointer data) { delete static_cast<std::shared_ptr<Request>*>(data); });
    std::string path;
    {
        std::unique_lock<std::mutex> lock(request->mutex);
        request->wake.wait(lock, [&] { return request->done; });
        path = request->path;
    }
    {
        std::lock_guard<std::mutex> lock(waiting().mutex);
        waiting().requests.erase(request);
    }
    waiting().left.notify_all();
    return path;
}

void cancelFolderPicks() {
    std::set<std::shared_ptr<Request>> requests;
    {
        std::lock_guard<std::mutex> lock(waiting().mutex);
        requests = waiting().requests;
    }
    for (const auto& request : requests) request->answer("");
}

bool endFolderChoosers() {
    bool shown = false;
    // Hiding ends the chooser's run, which returns once the caller's
    // callback does.
    for (GtkNativeDialog* chooser : std::vector<GtkNativeDialog*>(g_open)) {
        if (!gtk_native_dialog_get_visible(chooser)) continue;
        shown = true;
        gtk_native_dialog_hide(chooser);
    }
    cancelFolderPicks();
    return shown;
}

bool waitFolderPicksDone(int timeoutMs) {
    std::unique_lock<std::mutex> lock(waiting().mutex);
    return waiting().left.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [] { return waiting().requests.empty(); });
}

size_t waitingFolderPicks() {
    std::lock_guard<std::mutex> lock(waiting().mutex);
    return waiting().requests.size();
}

}  // namespace ksshell
