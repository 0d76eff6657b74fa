// The settings record and its file, workspace paths and the file operations
// that the interface performs on workspace items.
//
// A workspace path is a root's name, optionally followed by "/" and a path
// inside that root ("proj" names the root folder, "proj/src/a.c" a file in
// it). Every operation here takes workspace paths and refuses those that
// would leave their root.
//
// Locking: Workspace keeps no lock of its own. Callers hold
// App::settingsMutex while they read or change `config`; the file operations
// only read the root list, so callers that share a Workspace hold the mutex
// for resolveInside/toRelative and do the slow file work outside it, or work
// on a copy.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "indexer.h"  // ksindex::Root
#include "json.h"

// Declared in match.h and search.h, which bring in PCRE2: only the sources
// that search include them.
namespace ksmatch {
struct Options;
}

namespace ksws {

struct SearchHit;
struct SearchScope;
// (absolute path, workspace path) pairs, sorted by workspace path.
using SearchFileList = std::vector<std::pair<std::string, std::string>>;

// Base address of the update server; the host is a build setting.
#ifndef KS_UPDATE_URL
#define KS_UPDATE_URL "https://updates.kestrova.app/updates/kestrova"
#endif
constexpr const char* kDefaultUpdateUrl = KS_UPDATE_URL;

// Largest text that /api/file/read sends to the interface.
constexpr std::size_t kMaxTextBytes = 12582912;  // 12 MiB
// How much of a file the binary test looks at.
constexpr std::size_t kSniffBytes = 8192;

// The error of every operation given a path that leaves its root.
constexpr const char* kOutsideWorkspace = "path is outside the workspace";

// The user's settings, persisted whole as kestrova.json. Fields carry the
// names of their JSON keys.
struct Config {
    std::vector<ksindex::Root> roots;
    std::string claudeCommand = "claude";
    ksjson::Json claude = ksjson::Json::object();
    ksjson::Json languageServers = ksjson::Json::object();
    std::string shellCommand;
    std::string theme = "kestrova-dark";
    std::string updateUrl = kDefaultUpdateUrl;
    bool automaticUpdates = true;
    std::string updateChannel = "stable";
    std::string discordAppId;
    bool discordPresence = true;
    bool discordShowFileNames = true;
    int32_t bridgePort = 0;

    // The record a parsed settings value describes; anything missing or of
    // the wrong type keeps its default. Never fails.
    static Config fromJson(const ksjson::Json& value);
    // All thirteen keys, whatever their values.
    ksjson::Json toJson() const;
    // The folder of the root named exactly name; "" when none is.
    std::string rootPath(const std::string& name) const;
};

// What a workspace item is. A FileInfo whose `exists` is false keeps every
// default, whatever the reason.
struct FileInfo {
    bool exists = false;
    bool directory = false;
    uint64_t size = 0;
    uint64_t modified = 0;  // seconds since the epoch
    std::string kind = "text";
    std::string mime;
    std::string language;
    bool binary = false;
};

// One item of a folder listing.
struct DirEntry {
    std::string name;
    std::string path;  // workspace path
    bool directory = false;
    uint64_t size = 0;
    uint64_t modified = 0;
};

// Gives `path` exactly `data` as its whole content through a temporary file
// in the folder of the link-resolved target and a rename, so that a failed
// write never leaves a half-written file. A symbolic link at `path` stays and
// its target is replaced; an existing file keeps its mode, owner and
// extended attributes (its ACL among them), a new one gets `newMode` (0644
// for the user's files, 0600 for the program's own) less the umask. A file the user may not write is refused (EACCES). A file with
// several names, or one whose owner or attributes the new file could not
// take, is written in place instead, after its new size has been reserved,
// so that a save that runs out of room still leaves the old text whole.
// With `createOnly` the call fails with EEXIST instead of replacing anything
// that exists at the target, even when it appeared during the write. With
// `unchanged` the file must still be the one described there (its device,
// inode, size and modification time) when it is replaced, judged once more
// right before the rename or the in-place write; otherwise the call fails
// with ESTALE and the file keeps its newer text. On failure `*err` (when
// given) receives an errno value.
bool writeFileAtomic(const std::string& path, const std::string& data,
                     bool createOnly = false, int* err = nullptr,
                     const struct stat* unchanged = nullptr, mode_t newMode = 0644);

// A file's extended attributes (its access ACL among them) by name, as a
// save keeps them from the old file for the new.
using FileAttributes = std::vector<std::pair<std::string, std::string>>;
// Reads those of `path` (not following a link); false when they cannot be.
bool readAttributes(const std::string& path, FileAttributes& out);
// Gives the file behind `fd` every attribute of `attrs`, and takes away an
// access ACL it got from its folder when `attrs` has none. False when one
// of them cannot be kept.
bool applyAttributes(int fd, const FileAttributes& attrs);

// The mode of the files the program writes for itself (settings, state,
// memory notes) when it makes them: the user's alone.
constexpr mode_t kOwnFileMode = 0600;

// Whether two stats describe one file with the same text as far as its
// metadata tells: device, inode, size and modification time (nanoseconds).
bool sameFileState(const struct stat& a, const struct stat& b);

// Why a write failed, in the user's words, for the failures the user can act
// on: kNoRoom for a full disk or quota, kTooLarge for the process's file-size
// limit; "" for any other errno value.
constexpr const char* kNoRoom = "no room left on the device";
constexpr const char* kTooLarge = "the file is larger than the process may write";
const char* writeFailureReason(int err);
// The cause of a failure, as words to follow a colon: writeFailureReason's,
// or the system's text for the errno value ("input/output error").
std::string failureCause(int err);
// `prefix` + ": " + the cause: "could not write the file: no room left on
// the device". With the path of the file read or written, a call that
// failed where no regular file stands names what does ("it is a folder",
// "it is a socket", "it is a link that loops"). Every refusal of a file's
// read or write is worded by it.
std::string writeFailureText(const std::string& prefix, int err, const std::string& path = std::string());

// How many ".bad" names moveAside tries before giving up.
constexpr int kMaxAsideNames = 1000;

// The file a save of `path` writes: `path` with the symbolic links at its
// last segment followed (a bounded number of them). `target` receives it,
// `*st` (when given) what stands there and `*exists` whether anything does:
// a link to nothing gives the path it would create. 0, or an errno value
// when the links cannot be followed (a loop, an unreadable link).
int saveTarget(const std::string& path, std::string& target, struct stat* st = nullptr,
               bool* exists = nullptr);

// Whether a save of `text` to the file at `absolute` goes through the exact
// reverse of the Windows-1252 conversion, so that it changes only the bytes
// the user changed: `reverse` is set when a read of the file as it is now
// would show it converted (ksutil::judgedWindows1252) and every character
// of the text has a byte. `bytes` then holds what to write; otherwise the
// text is written as it is (UTF-8). Returns 0, or the errno value of a read
// of the file that failed when its encoding mattered: the save must then be
// refused (encodingRefusal), not written as UTF-8 on a guess. Call it under
// the file's lock, right before the write: the file as it is then decides,
// not as it was read.
int windows1252ForSave(const std::string& absolute, const std::string& text, std::string& bytes, bool& reverse);
// The refusal of a save whose file could not be read to judge its encoding.
std::string encodingRefusal(int err);

// Removes the temporaries of saves in `folder` whose writer is gone (a save
// killed mid-way), which nothing else would remove; a live writer's, ours
// included, may be a save in progress and stays. It reads the whole folder,
// so it runs where a folder is read anyway (a listing, the index's crawl)
// or once (the settings folder at start-up), never on a save: a save costs
// the same beside ten names or 200,000.
void removeStaleSaveTemps(const std::string& folder);

// Moves whatever stands at `path` (a file, a link, a folder, a named pipe,
// ...) aside, whole, to "<path>.bad", or to "<path>.bad.1", ".bad.2", ...
// when that name is taken (up to kMaxAsideNames names): never over an
// earlier copy, even one that appears meanwhile. `movedTo` receives the new name. False, with `*err`
// (when given) set to an errno value, when nothing was moved.
bool moveAside(const std::string& path, std::string& movedTo, int* err = nullptr);

// Whether something other than a regular file stands at `path` (links
// followed): a folder, a named pipe, a socket, a device, a link that loops.
// `what` receives a few words saying which ("it is a named pipe"). Nothing
// at all, or a link to nothing, is not in the way: a save creates the file.
// Nothing is opened.
bool notAFile(const std::string& path, std::string& what);

// Moves the item at the absolute path to the desktop Trash. A refusal says
// "could not move it to the Trash: " and why, with the system's cause where
// GIO's words leave it out; a refused move leaves none of the Trash's
// folders it made.
bool moveToTrash(const std::string& absolute, std::string& error);

// Remembers the device of the root's folder as it stands now (nothing when
// no folder stands there): the writes under the root refuse a folder there
// on another device (Workspace::rootRefusal).
void rememberDevice(ksindex::Root& root);

// What loadConfig found when it gave false.
struct LoadOutcome {
    bool found = false;   // something stood at the path and could not be used
    std::string movedTo;  // where it was moved; "" when it could not be moved
    std::string message;  // one line for the user; "" when nothing was found
};

// Largest settings file that is read; anything larger is not ours.
constexpr std::size_t kMaxSettingsBytes = 16u << 20;  // 16 MiB

struct Workspace {
    Config config;

    // --- settings file ---------------------------------------------------
    // The defaults; the folder does not change them.
    static Config detectDefaults(const std::string& folder);
    // Reads the settings file into `config`. False for a missing, unreadable
    // or invalid file, leaving `config` untouched. Whatever stands at the
    // path and cannot be loaded (invalid text, valid JSON that is not an
    // object, a folder, a named pipe, a device, a link that loops) is first
    // moved aside (moveAside), so that the defaults written next never
    // replace the user's only copy; `outcome` tells what was found and where
    // it went. Members of the wrong type inside the object only keep their
    // defaults. Only a regular file is ever opened, so nothing here can wait
    // on a pipe.
    bool loadConfig(const std::string& path, LoadOutcome* outcome = nullptr);
    // Writes the whole record through a temporary file and a rename; true
    // only when the new file is in place. A failed save leaves the old file
    // and sets `*err` (when given) to an errno value.
    bool saveConfig(const std::string& path, int* err = nullptr) const;

    // --- workspace paths -------------------------------------------------
    // Workspace path -> canonical absolute path inside its root. On false
    // `out` is untouched. A path that leaves its root is refused, and so is
    // one that stands for a name that is not UTF-8 (ksutil::nameNotUtf8On):
    // a listing shows such a name with U+FFFD, and that text would reach,
    // or create, another item.
    bool resolveInside(const std::string& path, std::string& out) const;
    // The same, with why it refused: kOutsideWorkspace, or the refusal of
    // a name that is not UTF-8.
    bool resolveInside(const std::string& path, std::string& out, std::string& error) const;
    // The refusal of a path inside its root that stands for a name that is
    // not UTF-8; "" for any other path.
    std::string nameRefusal(const std::string& path) const;
    // Absolute path -> workspace path of the first root that holds it.
    bool toRelative(const std::string& absolute, std::string& out) const;
    // The refusal of a write under the root of the workspace path `path`
    // when the root's folder is gone, is no folder, or is not the one opened
    // (on another device than then: its drive unmounted, the mount point
    // left): `prefix` + ": the folder ... is missing" and the like. "" while
    // it stands, and for a path that names no root.
    std::string rootRefusal(const std::string& path, const std::string& prefix) const;

    // --- reading ---------------------------------------------------------
    // Anything but a regular file or a folder counts as missing: nothing may
    // read it (readRefusal says why).
    FileInfo inspect(const std::string& path) const;
    // Why a path that inspect finds no file at cannot be read: "file not
    // found" where nothing is (or outside the workspace), otherwise what
    // stands there ("could not read the file: it is a named pipe").
    std::string readRefusal(const std::string& path) const;
    bool readRawFile(const std::string& path, std::string& out, std::string& error) const;
    // The file opened for reading (a regular file inside the workspace):
    // its descriptor, owned by the caller, and its size.
    bool openRawFile(const std::string& path, int& fd, std::uint64_t& size, std::string& error) const;
    // The file's text, converted from Windows-1252 when it is not UTF-8.
    bool readTextFile(const std::string& path, std::string& out, std::string& error) const;
    // The same, reading no more of the file than a text of `limit` bytes
    // needs; `cut` tells that the text was cut there (at a character's start)
    // and `*converted` (when given) that it was converted from Windows-1252.
    bool readTextFile(const std::string& path, std::size_t limit, std::string& out, bool& cut,
                      std::string& error, bool* converted = nullptr) const;

    // --- changing --------------------------------------------------------
    // Saves go through writeFileAtomic; a failed save leaves the old file
    // whole. A file that is not valid UTF-8 on disk (read converted from
    // Windows-1252) is written back through the exact reverse of that
    // conversion when every character of the text has a byte.
    bool writeTextFile(const std::string& path, const std::string& contents,
                       std::string& error) const;
    bool createFile(const std::string& path, const std::string& contents,
                    std::string& error) const;
    bool createDirectory(const std::string& path, std::string& error) const;
    bool renamePath(const std::string& from, const std::string& to, std::string& error) const;
    // Moves the item to the desktop Trash; never deletes outright.
    bool deletePath(const std::string& path, std::string& error) const;

    // --- listing ---------------------------------------------------------
    // "" or "/" lists the roots; otherwise a folder's entries, folders first,
    // then by name without regard to ASCII case. When ok is false, `*why`
    // (when given) says what stands there instead of a folder ("it is a
    // file", "it is a named pipe") or why it could not be read; "" where
    // nothing is.
    std::vector<DirEntry> listDirectory(const std::string& path, bool& ok, std::string* why = nullptr) const;

    // --- text search and copying (search.cpp, copy.cpp) -------------------
    // Whether a file of that name and size is searched under a normalised filter.
    static bool searchable(const std::string& name, std::uint64_t size, const std::vector<std::string>& extensions);
    // Trimmed, lower-cased, leading dots removed, empty items dropped.
    static std::vector<std::string> normaliseExtensions(const std::vector<std::string>& list);
    // Walks the roots and searches every file found.
    std::vector<SearchHit> searchInFiles(const std::string& query, const ksmatch::Options& options,
                                         const SearchScope& scope, std::string& error) const;
    // Searches a given file list with up to 8 workers; the first `maxResults`
    // hits in file order. `error` is empty on success.
    static std::vector<SearchHit> searchFileList(const SearchFileList& files, const std::string& query,
                                                 const ksmatch::Options& options, int maxResults, std::string& error);
    // Copies local files and folders into the workspace folder `dest`.
    // Copies and duplicates are serialised by the caller (see shellCopy).
    bool copyInto(const std::vector<std::string>& sources, const std::string& dest, std::string& error) const;
    // Copies a workspace item next to itself under a free name.
    bool duplicatePath(const std::string& path, std::string& error) const;

};

}  // namespace ksws
