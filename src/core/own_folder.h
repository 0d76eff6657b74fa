// The folders the program keeps its things in (settings, data, caches,
// runtime files, the web view's storage, task worktrees, index copies,
// update downloads, shell start-up files, memory folders): one checked way
// to each of them.
//
// A folder is reached from "/" down to the folder used, and every folder on
// that way is checked. Above the base (an XDG variable's value when it is an
// absolute path, else the home folder) each is the root's or the user's and
// no one else may write to it unless it is sticky. From the base down each
// is the user's and not writable by others: not by its group unless the
// group is the user's alone, nor through an access list. A link at any
// level is followed when it is the root's or the user's (it stands in a
// folder that passed, so no one else may replace it), and the way to where
// it leads is checked the same way from "/"; the folder found there is
// checked as the link's place would be. A link of another account's is
// never followed. Missing ones are made 0700. The program's own folders
// (from "kestrova" down) are also closed to others: one an earlier version
// left open is made 0700; the user's folders (the home, ~/.cache, ...) are
// never changed, only refused. No other account can then rename or replace
// anything on the way, so the path it was reached by may be handed to other
// programs, and what the program does inside goes through the open folder
// it checked, the real folder where the links led.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "proc.h"

namespace ksutil {

struct FolderWay;
struct OwnFile;

// A checked folder, held open. A folder that could not be checked or made
// holds no descriptor, and error() says why ("<path>: <reason>").
class OwnFolder {
public:
    OwnFolder() = default;
    OwnFolder(OwnFolder&&) noexcept = default;
    OwnFolder& operator=(OwnFolder&&) noexcept = default;

    explicit operator bool() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    // The path it was reached by: for messages, and for the programs that
    // only take a path (git, the web view); nobody else can change what it
    // names while the folders on the way stay as checked.
    const std::string& path() const { return path_; }
    // Where it is, every link on the way resolved as the system resolves
    // it: a path of checked folders only, which no one else can change, for
    // the uses that must name a file by its path.
    const std::string& real() const { return real_; }
    const std::string& error() const { return error_; }
    // It failed because another account could change it (or a link of
    // another account's stands on the way), not because it could not be
    // made or opened.
    bool refused() const;

    // The program's folder `name` inside this one, made 0700 when missing
    // (unless `create` is false) and checked like the rest of the way.
    OwnFolder sub(const std::string& name, bool create = true) const;

    static OwnFolder failed(const std::string& error) {
        OwnFolder f;
        f.error_ = error;
        return f;
    }

private:
    friend OwnFolder openOwnFolder(const FolderWay& way, bool create);
    friend OwnFolder openWayFolder(const std::string& path);
    friend OwnFile ownFile(const OwnFolder& folder, const std::string& name, bool create);
    // The user's folders (the base and those below it), the program's, or
    // a folder only passed through (root's or the user's, not writable by
    // others unless sticky).
    enum class Kind { User, Own, Way };
    // Why the folder open at `fd` may not serve as a folder of that kind
    // ("" when it may); `refused` when another account could change it.
    static std::string refusalOf(int fd, Kind kind, bool& refused);
    static OwnFolder opened(ksproc::UniqueFd fd, const std::string& path, const std::string& real);
    // Opens (or makes) the folder at the absolute `realPath`, checking every
    // folder from "/" down to it and following the links on the way that
    // root or the user made; `path` is what it is called.
    static OwnFolder walk(const std::string& realPath, const std::string& path, Kind kind, bool create);
    // Opens (or makes) `name` in `parent` and checks it.
    static OwnFolder step(const OwnFolder& parent, const std::string& name, Kind kind, bool create);

    ksproc::UniqueFd fd_;
    std::string path_;
    std::string real_;  // where it is, every link on the way resolved
    std::string error_;
    bool refused_ = false;
};

// The way to a folder: a base the user owns, the user's folders below it
// (".cache", ".local/share"), then the program's own folders.
struct FolderWay {
    std::string base;
    std::vector<std::string> user;
    std::vector<std::string> own;
    std::string path() const;
};

// Opens the folder at the end of `way`, checking every folder from "/"
// down and making the missing ones (also the base and its parents) 0700,
// unless `create` is false.
OwnFolder openOwnFolder(const FolderWay& way, bool create = true);

// Opens the existing folder at the absolute `path` to work inside it, every
// folder from "/" down checked as the folders passed through on a way are:
// root's or the user's, and no one else may write to it unless it is sticky.
// Nothing is made or changed. For a folder of the user's that the program
// reads from and writes to without owning it (beside the program).
OwnFolder openWayFolder(const std::string& path);

// A file the program keeps or reads in a checked folder.
struct OwnFile {
    // Where the file is (or would be made): a checked folder's real path
    // and a name, every link resolved; "" when it may not be used.
    std::string path;
    // Where the name stands (the link itself when it is one): the checked
    // folder's real path and the name; "" when the folder is not open.
    std::string at;
    // Why not: "<path>: <reason>", and the link that led there.
    std::string error;
    // Another account could change it or the way to it (not merely missing
    // or unreadable).
    bool refused = false;
    explicit operator bool() const { return !path.empty(); }
};

// The file `name` of `folder`, judged as a link on the way is: a link there
// is followed only when root or the user owns it, the way to where it leads
// passes the checks of a way (every folder from "/" root's or the user's,
// not writable by others unless sticky; a folder missing on it is made 0700
// when `create` says so), and what stands there is root's or the user's and
// not writable by others. A link to nothing gives the path a save would
// make. Asked at each use: the user may relink the file at any time.
OwnFile ownFile(const OwnFolder& folder, const std::string& name, bool create = false);

// The XDG places the program keeps things in.
enum class Place { Config, Data, Cache, Runtime };

// The way to a place's folder: XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_CACHE_HOME or XDG_RUNTIME_DIR when it holds an absolute path (any
// other value is ignored); else .config, .local/share or .cache below the
// home folder (none for the runtime place). An empty base when there is none.
FolderWay placeWay(Place place);

// Removes from the environment each XDG base-folder variable whose value is
// not an absolute path, so that no library of the program's (GLib and what
// builds on it) and no child reads it as a folder below the current one.
// At start-up, before any other thread exists.
void dropRelativeXdgValues();

// The program's folder "kestrova", then `parts`, in a place; fails when the
// place has none, saying so. Nothing is made unless `create` says so.
OwnFolder ownFolder(Place place, const std::vector<std::string>& parts = {}, bool create = true);
// The same folder's path, unchecked and not made: "" when the place has none.
// For messages and to know whether there is one; nothing is opened by it.
std::string ownFolderPath(Place place, const std::vector<std::string>& parts = {});

// ---- inside a checked folder: names only, never a path, no link followed

// Writes `data` as the whole file `name` of the folder `dirFd`: a new file
// (mode `mode`) renamed over the old, so no link there is written through.
// False with errno set; no temporary is left.
bool replaceFileAt(int dirFd, const std::string& name, const std::string& data, mode_t mode);

// Makes a new folder (0700) named prefix + six random letters in `dirFd`;
// "" with errno set when none could be made.
std::string makeUniqueFolderAt(int dirFd, const std::string& prefix);

// Removes the files of the folder `name` of `dirFd`, then the folder; a
// link there is removed itself, never followed. A folder holding anything
// but files stays (with what it holds). False when `name` stays.
bool removeFolderOfFilesAt(int dirFd, const std::string& name);

// Removes the folder `name` of `dirFd` with everything below it; a link is
// removed itself, never followed, and a folder with another file system
// mounted on it stays with all it holds (as rm --one-file-system). Stops
// between two names once `stopped` says so. False when `name` stays.
bool removeTreeAt(int dirFd, const std::string& name, const std::function<bool()>& stopped);

}  // namespace ksutil
