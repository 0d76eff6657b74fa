// Settings record and file, workspace paths and folder listing.
#include "workspace.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util.h"

namespace ksws {

namespace {

// Compares byte by byte after ASCII lower-casing, so "Makefile" and "main.c" differ first at 'k'
// (0x6b) against 'i' (0x69), and "main.c" comes first. Names that differ only in case, such as "A"
// and "a", are neither less than the other, so std::sort may place them in either order.
bool nameLess(const std::string& a, const std::string& b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // ASCII-only folding, so the order does not depend on the locale.
        unsigned char x = static_cast<unsigned char>(ksutil::lowerAscii(a[i]));
        unsigned char y = static_cast<unsigned char>(ksutil::lowerAscii(b[i]));
        if (x != y) return x < y;
    }
    // When one name is a prefix of the other, the shorter one comes first: "ab" sorts before
    // "abc".
    return a.size() < b.size();
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings

std::string Config::rootPath(const std::string& name) const {
    // The first root with that name wins. An unknown name gives an empty string, which a caller
    // cannot tell apart from an empty path.
    for (const ksindex::Root& r : roots)
        if (r.name == name) return r.path;
    return std::string();
}

// Starts from a default Config and copies a key only when its JSON type matches. A missing or
// mistyped key leaves that field at its default, and a value that is not an object gives the
// defaults.
Config Config::fromJson(const ksjson::Json& value) {
    using T = ksjson::Json::Type;
    Config c;
    if (value.type != T::Object) return c;

    const ksjson::Json& roots = value["roots"];
    if (roots.type == T::Array) {
        for (const ksjson::Json& item : roots.asArray()) {
            const ksjson::Json& name = item["name"];
            const ksjson::Json& path = item["path"];
            // A root entry whose name or path is missing, is not a string, or is empty is dropped
            // without notice. Duplicate names are kept in order, and lookups then see only the
            // first.
            if (name.type != T::String || path.type != T::String) continue;
            if (name.text.empty() || path.text.empty()) continue;
            ksindex::Root root;
            root.name = name.text;
            root.path = path.text;
            c.roots.push_back(std::move(root));
        }
    }
    auto takeString = [&value](const char* key, std::string& field) {
        const ksjson::Json& v = value[key];
        if (v.type == T::String) field = v.text;
    };
    auto takeBool = [&value](const char* key, bool& field) {
        const ksjson::Json& v = value[key];
        if (v.type == T::Bool) field = v.boolean;
    };
    takeString("claudeCommand", c.claudeCommand);
    // These are copied whole as objects, and their contents are not checked here.
    if (value["claude"].type == T::Object) c.claude = value["claude"];
    if (value["languageServers"].type == T::Object) c.languageServers = value["languageServers"];
    takeString("shellCommand", c.shellCommand);
    takeString("theme", c.theme);
    {
        // An empty string keeps the default instead of clearing it, unlike the takeString fields.
        const ksjson::Json& v = value["updateUrl"];
        if (v.type == T::String && !v.text.empty()) c.updateUrl = v.text;
    }
    takeBool("automaticUpdates", c.automaticUpdates);
    takeString("updateChannel", c.updateChannel);
    takeString("discordAppId", c.discordAppId);
    takeBool("discordPresence", c.discordPresence);
    takeBool("discordShowFileNames", c.discordShowFileNames);
    {
        const ksjson::Json& v = value["bridgePort"];
        if (v.type == T::Number) {
            // For example, 8080.9 gives 8080, -3.5 gives -3, and 3e9 gives 0. NaN also gives 0,
            // because both comparisons are false for it.
            double d = v.number;
            // Truncation toward zero; anything a 32-bit int cannot hold is 0.
            c.bridgePort = (d > -2147483649.0 && d < 2147483648.0) ? static_cast<int32_t>(d) : 0;
        }
    }
    return c;
}

// Writes every field, defaults included, with roots in config order and bridgePort as a JSON
// number. What fromJson would drop, such as a root with an empty name, is still written here.
ksjson::Json Config::toJson() const {
    ksjson::Json out = ksjson::Json::object();
    ksjson::Json rootList = ksjson::Json::array();
    for (const ksindex::Root& r : roots) {
        ksjson::Json item = ksjson::Json::object();
        item.set("name", ksjson::Json(std::string(r.name)));
        item.set("path", ksjson::Json(std::string(r.path)));
        rootList.push(std::move(item));
    }
    out.set("roots", std::move(rootList));
    out.set("claudeCommand", ksjson::Json(std::string(claudeCommand)));
    out.set("claude", claude);
    out.set("languageServers", languageServers);
    out.set("shellCommand", ksjson::Json(std::string(shellCommand)));
    out.set("theme", ksjson::Json(std::string(theme)));
    out.set("updateUrl", ksjson::Json(std::string(updateUrl)));
    out.set("automaticUpdates", ksjson::Json(automaticUpdates));
    out.set("updateChannel", ksjson::Json(std::string(updateChannel)));
    out.set("discordAppId", ksjson::Json(std::string(discordAppId)));
    out.set("discordPresence", ksjson::Json(discordPresence));
    out.set("discordShowFileNames", ksjson::Json(discordShowFileNames));
    out.set("bridgePort", ksjson::Json(static_cast<double>(bridgePort)));
    return out;
}

// The folder is ignored: the result is always a default Config.
Config Workspace::detectDefaults(const std::string& folder) {
    (void)folder;
    return Config();
}

// Returns true only when the file parsed and config was replaced. On false, config is untouched,
// and `outcome` (or a local when it is null) says whether a file was found and moved aside.
bool Workspace::loadConfig(const std::string& path, LoadOutcome* outcome) {
    LoadOutcome local;
    LoadOutcome& out = outcome ? *outcome : local;
    // Cleared first, so fields from a caller's earlier use of the same outcome never leak into
    // this one.
    out = LoadOutcome();
    // Why what stands at the path cannot be used; empty while it can.
    std::string why;
    std::string raw;
    ksjson::Json value;
    // Only a regular file is opened: a named pipe nobody writes would hold
    // the start for ever.
    if (!notAFile(path, why)) {
        switch (ksutil::readBoundedFile(path, kMaxSettingsBytes, raw, true)) {
        case ksutil::BoundedRead::Read: break;
        case ksutil::BoundedRead::CannotOpen:
            if (errno == ENOENT) return false;  // no file yet, or a link to none
            why = ksutil::errnoText(errno);
            break;
        case ksutil::BoundedRead::NotRegular: why = "it is not a regular file"; break;
        case ksutil::BoundedRead::TooLarge: why = "it is larger than 16 MiB"; break;
        case ksutil::BoundedRead::Failed: why = "it could not be read"; break;
        }
    }
    if (why.empty()) {
        std::string text = ksutil::toUtf8Lenient(raw);
        std::size_t pos = 0;
        // Skips a UTF-8 byte order mark so that the parser starts at the value itself.
        if (text.size() > 2 && static_cast<unsigned char>(text[0]) == 0xEF &&
            static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
            pos = 3;
        bool ok = true;
        value = ksjson::Json::parseValue(text, pos, ok);
        // Only blanks may follow the value: "{} " loads, while "{}x" or two values in a row are
        // refused.
        if (ok)
            while (pos < text.size() && ksutil::isBlank(text[pos])) ++pos;
        if (!ok || pos != text.size())
            why = "it does not hold one JSON value";
        else if (value.type != ksjson::Json::Type::Object)
            // Nothing of it could be kept: the user's text is as good as
            // damaged, and a save of the defaults would take it away.
            why = "it does not hold a JSON object";
    }
    // Every refusal, whether unreadable, not JSON, or not an object, ends here with found set and
    // false returned.
    if (!why.empty()) {
        // Keep what cannot be used: the caller writes the defaults next, and
        // the user's settings must survive that, as must every earlier copy.
        out.found = true;
        int err = 0;
        if (moveAside(path, out.movedTo, &err))
            out.message = "the settings file " + path + " could not be used (" + why + "); it was moved to " +
                          out.movedTo + " and the defaults are used";
        else
            out.message = "the settings file " + path + " could not be used (" + why +
                          ") nor moved aside (" + ksutil::errnoText(err) +
                          "); it is kept as it is, the defaults are used and no change is saved over it";
        return false;
    }
    Config c = Config::fromJson(value);
    // Paths are canonicalised once at load and their device is recorded, so later comparisons use
    // the resolved folder.
    for (ksindex::Root& r : c.roots) {
        r.path = ksutil::canonical(r.path);
        rememberDevice(r);
    }
    config = std::move(c);
    return true;
}

// Makes the settings folder with mode 0700, then writes through writeFileAtomic with kOwnFileMode.
// The result and `err` come from that write.
bool Workspace::saveConfig(const std::string& path, int* err) const {
    std::string dir = ksutil::dirName(path);
    if (!dir.empty()) ksutil::ensureDir(dir, 0700);
    // A link made before its target (as dotfile managers do) gets the
    // target's folder too, so that the save creates the file through it.
    std::string target;
    if (saveTarget(path, target) == 0 && target != path) ksutil::ensureDir(ksutil::dirName(target));
    std::string text;
    config.toJson().dumpTo(text);
    return writeFileAtomic(path, text, false, err, nullptr, kOwnFileMode);
}

// ---------------------------------------------------------------------------
// Workspace paths

void rememberDevice(ksindex::Root& root) {
    // stat follows links, so a root that is a link to a folder records the folder's device.
    // Anything that is not a folder, or is missing, leaves deviceKnown false and device 0.
    struct stat st;
    root.deviceKnown = ::stat(root.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    root.device = root.deviceKnown ? static_cast<std::uint64_t>(st.st_dev) : 0;
}

bool Workspace::resolveInside(const std::string& path, std::string& out) const {
    std::string error;
    return resolveInside(path, out, error);
}

// The first path segment names a root, and the rest is joined to it and canonicalised. The result
// must be the root itself or lie below it after a '/'. With root "src" at /home/u/p, "src/a/../b"
// gives /home/u/p/b, while "src/../x" gives /home/u/x and is refused. The '/' check also refuses
// /home/u/p2. Only the first root of that name is tried.
bool Workspace::resolveInside(const std::string& path, std::string& out, std::string& error) const {
    error = kOutsideWorkspace;
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    auto slash = path.find('/');
    std::string name = slash == std::string::npos ? path : path.substr(0, slash);
    std::string rest = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    for (const ksindex::Root& r : config.roots) {
        if (r.name != name) continue;
        std::string root = ksutil::canonical(r.path);
        std::string candidate = rest.empty() ? r.path : ksutil::pathJoin(r.path, rest);
        candidate = ksutil::canonical(candidate);
        if (candidate != root && !(candidate.size() > root.size() + 1 && candidate.compare(0, root.size(), root) == 0 &&
                                   candidate[root.size()] == '/'))
            return false;
        // A listed name that stands for one that is not UTF-8 names no item.
        const std::string shadowed = ksutil::nameNotUtf8On(root, candidate);
        if (!shadowed.empty()) {
            // Names the item from the root: with root /home/u/p and shadowed /home/u/p/x, the
            // refusal names "src/x". A root of "/" keeps shadowed whole, since it already starts
            // with '/'.
            error = ksutil::nameNotUtf8Refusal(r.name + shadowed.substr(root == "/" ? 0 : root.size()));
            return false;
        }
        out = candidate;
        error.clear();
        return true;
    }
    return false;
}

// Returns empty both when the path resolves and when it merely lies outside every root. Only other
// refusals, such as a name that is not UTF-8, are passed on.
std::string Workspace::nameRefusal(const std::string& path) const {
    std::string abs, error;
    if (resolveInside(path, abs, error) || error == kOutsideWorkspace) return std::string();
    return error;
}

// Maps a path back to "name/rest" through the first root that equals it or holds it: /home/u/p/a/b
// with root "src" gives "src/a/b". With overlapping roots, the one listed first wins.
bool Workspace::toRelative(const std::string& absolute, std::string& out) const {
    std::string c = ksutil::canonical(absolute);
    if (c.empty()) return false;
    for (const ksindex::Root& r : config.roots) {
        std::string root = ksutil::canonical(r.path);
        if (c == root) {
            out = r.name;
            return true;
        }
        if (c.size() > root.size() + 1 && c.compare(0, root.size(), root) == 0 &&
            c[root.size()] == '/') {
            out = r.name + "/" + c.substr(root.size() + 1);
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Folder listing

std::vector<DirEntry> Workspace::listDirectory(const std::string& path, bool& ok, std::string* why) const {
    // Stays false on every early return, so that a caller can tell a failure from an empty folder.
    ok = false;
    std::vector<DirEntry> entries;
    // An empty path or "/" lists the roots themselves, as folders in config order and not sorted.
    if (path.empty() || path == "/") {
        for (const ksindex::Root& r : config.roots) {
            DirEntry e;
            e.name = r.name;
            e.path = r.name;
            e.directory = true;
            entries.push_back(std::move(e));
        }
        ok = true;
        return entries;
    }
    std::string abs;
    // A path outside the roots returns with `why` left untouched.
    if (!resolveInside(path, abs)) return entries;
    struct stat at;
    if (::stat(abs.c_str(), &at) != 0 || !S_ISDIR(at.st_mode)) {
        std::string what;
        // A regular file gives "it is a file", otherwise whatever notAFile reports. A missing path
        // gives an empty reason.
        if (why) *why = ::stat(abs.c_str(), &at) == 0 && S_ISREG(at.st_mode) ? "it is a file"
                        : notAFile(abs, what)                             ? what
                                                                          : std::string();
        return entries;
    }
    DIR* dir = ::opendir(abs.c_str());  // glibc opens it close-on-exec
    if (!dir) {
        if (why) *why = failureCause(errno);
        return entries;
    }
    while (struct dirent* d = ::readdir(dir)) {
        std::string name = d->d_name;
        // A .git entry is hidden at every depth, not only at the top of a root.
        if (name == "." || name == ".." || name == ".git") continue;
        if (ksutil::isSaveTempName(name)) {
            // A save in progress, or one killed mid-way: never shown, and
            // removed here (the folder is read anyway) once its writer is gone.
            struct stat st;
            // Only a stale regular file is removed. A link or folder with such a name is just
            // hidden. The lookup is relative to the open folder and does not follow links.
            if (ksutil::isStaleSaveTemp(name) && ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode))
                ::unlinkat(::dirfd(dir), d->d_name, 0);
            continue;
        }
        DirEntry e;
        e.name = name;
        e.path = path + "/" + name;
        struct stat st;
        // Avoids "//name" when the root is "/".
        std::string full = abs == "/" ? "/" + name : abs + "/" + name;
        // stat follows links, so a link to a folder lists as a folder. When stat fails, as for a
        // dangling link, the entry keeps DirEntry's defaults.
        if (::stat(full.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                e.directory = true;
            } else {
                e.size = static_cast<uint64_t>(st.st_size);
                // A modification time at or before the epoch is reported as 0.
                e.modified = st.st_mtime > 0 ? static_cast<uint64_t>(st.st_mtime) : 0;
            }
        }
        entries.push_back(std::move(e));
    }
    ::closedir(dir);
    // Folders come before files, and within each group names follow nameLess.
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) {
        if (a.directory != b.directory) return a.directory;
        return nameLess(a.name, b.name);
    });
    ok = true;
    return entries;
}

}  // namespace ksws
