// Moving an item to the desktop Trash through GIO, which keeps the Trash's
// own rules (which Trash an item's disk uses, the .trashinfo record).
//
// What is added here: a move the Trash refuses says the system's cause
// where GIO's words leave it out ("Unable to find or create trash
// directory" says nothing of a full disk), and it leaves none of the
// Trash's folders that it made on the way (GIO makes ".Trash-0/info" and
// ".Trash-0/files" before the move that then fails).
#include "workspace.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gio/gio.h>

#include "util.h"

namespace ksws {

namespace {

// One move to the Trash at a time in this process, so that a Trash folder
// that appears while one runs was made by that one.
std::mutex& trashTurn() {
    static std::mutex turn;
    return turn;
}

bool isFolder(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The Trash folders GIO may make to take `item` in, parents first, as the
// desktop's Trash rules place them: the user's own Trash in the data folder
// (with the missing folders above it) when the item lies on the disk of the
// home folder, otherwise ".Trash/<uid>" and ".Trash-<uid>" at the top of
// the item's disk. `chain` receives the one GIO uses or would make: the
// Trash, its "info", its "files".
std::vector<std::string> trashFolders(const std::string& item, std::vector<std::string>& chain) {
    std::vector<std::string> folders;
    auto withParts = [&folders, &chain](const std::string& trash, bool used) {
        for (const std::string& f : {trash, trash + "/info", trash + "/files"}) {
            folders.push_back(f);
            if (used) chain.push_back(f);
        }
    };
    chain.clear();
    struct stat itemSt, home;
    if (::lstat(item.c_str(), &itemSt) != 0) return folders;
    const char* homeDir = g_get_home_dir();
    if (homeDir && ::stat(homeDir, &home) == 0 && home.st_dev == itemSt.st_dev) {
        const std::string data = ksutil::canonical(g_get_user_data_dir());
        // g_mkdir_with_parents makes the data folder too when it is missing.
        std::vector<std::string> missing;
        struct stat st;
        for (std::string at = data; !at.empty() && at != "/" && ::lstat(at.c_str(), &st) != 0 && errno == ENOENT;
             at = ksutil::dirName(at))
            missing.insert(missing.begin(), at);
        folders.insert(folders.end(), missing.begin(), missing.end());
        withParts(data + "/Trash", true);
        return folders;
    }
    // The top of the item's disk: the highest folder above it on the same
    // device.
    std::string top = ksutil::dirName(item);
    struct stat st;
    if (top.empty() || ::stat(top.c_str(), &st) != 0) return folders;
    const dev_t dev = st.st_dev;
    for (std::string up = ksutil::dirName(top); !up.empty(); up = ksutil::dirName(up)) {
        if (::stat(up.c_str(), &st) != 0 || st.st_dev != dev) break;
        top = up;
        if (up == "/") break;
    }
    const std::string base = top == "/" ? std::string() : top;
    const std::string uid = std::to_string(::geteuid());
    const std::string shared = base + "/.Trash/" + uid;
    const bool sharedUsed = isFolder(shared);
    withParts(shared, sharedUsed);
    withParts(base + "/.Trash-" + uid, !sharedUsed);
    return folders;
}

// The system's cause of a Trash folder that could not be made: the first
// folder of `chain` that is missing is made once more, and removed at once
// when it can be made now. "" when nothing failed that way.
std::string causeInTrash(const std::vector<std::string>& chain) {
    for (const std::string& folder : chain) {
        struct stat st;
        if (::lstat(folder.c_str(), &st) == 0) continue;
        if (errno != ENOENT) return failureCause(errno);
        if (::mkdir(folder.c_str(), 0700) == 0) {
            ::rmdir(folder.c_str());
            return std::string();
        }
        return errno == EEXIST ? std::string() : failureCause(errno);
    }
    return std::string();
}

}  // namespace

bool moveToTrash(const std::string& absolute, std::string& error) {
    const std::string prefix = "could not move it to the Trash: ";
    // An item whose folder may not be changed (a read-only disk, a folder
    // the user may not write or that is immutable) cannot leave it: said as
    // the system says it, and the Trash is never asked to make its folders.
    const std::string folder = ksutil::dirName(absolute);
    if (!folder.empty() && ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        error = prefix + failureCause(errno);
        return false;
    }
    const std::lock_guard<std::mutex> turn(trashTurn());
    std::vector<std::string> chain;
    const std::vector<std::string> folders = trashFolders(absolute, chain);
    std::vector<bool> existed;
    for (const std::string& f : folders) {
        struct stat st;
        existed.push_back(::lstat(f.c_str(), &st) == 0);
    }

    GFile* file = g_file_new_for_path(absolute.c_str());
    GError* gerr = nullptr;
    const gboolean ok = g_file_trash(file, nullptr, &gerr);
    g_object_unref(file);
    if (ok) {
        if (gerr) g_error_free(gerr);
        return true;
    }
    error = prefix;
    error += (gerr && gerr->message) ? gerr->message : "unknown error";
    // GIO gives no cause where a Trash folder could not be made.
    if (gerr && gerr->domain == G_IO_ERROR && gerr->code == G_IO_ERROR_NOT_SUPPORTED) {
        const std::string cause = causeInTrash(chain);
        if (!cause.empty()) error += ": " + cause;
    }
    if (gerr) g_error_free(gerr);
    // What this move made on the way goes again, deepest first, and only
    // while it is an empty folder of ours.
    const uid_t me = ::geteuid();
    for (std::size_t i = folders.size(); i-- > 0;) {
        struct stat st;
        if (existed[i] || ::lstat(folders[i].c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) continue;
        ::rmdir(folders[i].c_str());
    }
    return false;
}

}  // namespace ksws
