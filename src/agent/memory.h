// ksmem: the Claude program's memory files of a project. The program keeps
// what it learns as Markdown files in one folder per project folder below
// ~/.claude/projects; this module finds that folder for the workspace, lists
// its files with their front matter and links, and decides which names the
// interface may read and write there. Free functions, no state, no threads;
// it only reads.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "own_folder.h"
#include "util.h"

namespace ksmem {

// The front matter is looked for in this many bytes when it has no closing line.
constexpr std::size_t kFrontMatterScanBytes = 600;

// One listed memory file.
struct Entry {
    std::string file;         // name in the folder
    std::string name;         // front-matter "name", else the file name without its last extension
    std::string description;  // front-matter "description"
    std::string type;         // front-matter "type"
    std::string modified;     // front-matter "modified", as written
    std::uint64_t bytes = 0;  // size
    std::uint64_t mtime = 0;  // modification time (seconds); orders the list, never sent
    bool isIndex = false;     // the name is memory.md in any case
    std::vector<std::string> links;  // [[targets]], distinct, in order of first appearance
};

inline std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

inline bool endsWithMd(const std::string& name) {
    const std::string lower = lowerAscii(name);
    return lower.size() >= 3 && lower.compare(lower.size() - 3, 3, ".md") == 0;
}

// The project folder as the Claude program names its folder: every byte that
// is not an ASCII letter or digit becomes "-", nothing collapsed.
inline std::string encodeProjectFolder(const std::string& folder) {
    std::string out = folder;
    for (char& c : out) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!keep) c = '-';
    }
    return out;
}

// The way to the memory folder of a project folder: the home folder, then
// the Claude program's folders below it, each a folder of the user's (or
// where a link of the user's leads) that no one else may write (they are
// the user's: checked, never changed).
// An empty base when there is no home folder: never one below a shared
// folder such as /tmp, which anyone may fill with "memories" that the
// program would then read.
inline ksutil::FolderWay memoryWayOf(const std::string& folder) {
    const std::string home = ksutil::homeDir();
    if (home.empty() || home[0] != '/' || folder.empty()) return ksutil::FolderWay();
    return ksutil::FolderWay{home, {".claude", "projects", encodeProjectFolder(folder), "memory"}, {}};
}

// The memory folder of a project folder, whether or not it exists; "".
inline std::string memoryFolderOf(const std::string& folder) {
    const ksutil::FolderWay way = memoryWayOf(folder);
    return way.base.empty() ? std::string() : way.path();
}

// The memory folder of the first project folder, in order, that has one (a
// folder, or a link where the folder belongs), when the checks of its way
// pass; "". One that fails them is not used, `refusal` says why ("<path>:
// others may write to it"), and no later project's folder is taken instead:
// what belongs to this project would land in another's.
// The folder itself, held open: what is read or written in it goes by its
// real path, never the way's text again.
inline ksutil::OwnFolder folderFor(const std::vector<std::string>& folders, std::string* refusal = nullptr) {
    for (const std::string& folder : folders) {
        const ksutil::FolderWay way = memoryWayOf(folder);
        if (way.base.empty()) continue;
        struct stat st;
        if (::lstat(way.path().c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) continue;
        ksutil::OwnFolder dir = ksutil::openOwnFolder(way, false);
        if (!dir && refusal) *refusal = dir.error();
        return dir;
    }
    return ksutil::OwnFolder();
}
inline std::string directoryFor(const std::vector<std::string>& folders, std::string* refusal = nullptr) {
    const ksutil::OwnFolder dir = folderFor(folders, refusal);
    return dir ? dir.path() : std::string();
}

// The largest memory file read. Memory files are short Markdown notes; a
// bigger file is refused rather than read whole into memory.
constexpr std::size_t kMaxFileBytes = 8u << 20;  // 8 MiB

// Reads a whole regular file (links followed unless followLinks is false).
// Anything else, a FIFO or a device included, counts as unreadable: opening
// or reading one could block or never end. With a cap, a file longer than it
// is not read: false, with *tooLarge set when given.
inline bool readRegularFile(const std::string& path, std::string& out, bool followLinks = true,
                            std::size_t cap = 0, bool* tooLarge = nullptr) {
    const ksutil::BoundedRead read =
        ksutil::readBoundedFile(path, cap > 0 ? cap : std::numeric_limits<std::size_t>::max(), out, followLinks);
    if (tooLarge) *tooLarge = read == ksutil::BoundedRead::TooLarge;
    return read == ksutil::BoundedRead::Read;
}

// The value of one front-matter key, or "".
inline std::string frontmatterValue(const std::string& text, const std::string& key) {
    std::string region;
    const std::size_t close = ksutil::startsWith(text, "---") ? text.find("\n---", 3) : std::string::npos;
    if (close != std::string::npos)
        region = text.substr(0, close);
    else
        region = text.substr(0, std::min(text.size(), kFrontMatterScanBytes));
    if (region.empty()) return std::string();

    const std::string prefix = key + ":";
    for (const std::string& raw : ksutil::split(region, '\n')) {
        const std::string line = ksutil::trim(raw);
        if (!ksutil::startsWith(line, prefix)) continue;
        std::string value = ksutil::trim(line.substr(prefix.size()));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::string();
}

// The distinct [[link]] targets, trimmed, in order of first appearance.
inline std::vector<std::string> linksIn(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t open = text.find("[[", pos);
        if (open == std::string::npos) break;
        const std::size_t close = text.find("]]", open + 2);
        if (close == std::string::npos) break;
        const std::string target = ksutil::trim(text.substr(open + 2, close - open - 2));
        if (!target.empty() && std::find(out.begin(), out.end(), target) == out.end()) out.push_back(target);
        pos = close + 2;
    }
    return out;
}

// The memory files of a checked folder: the index files first, then the
// newest first. A note that is a link is read only where ksutil::ownFile
// lets it be; one it refuses is listed by its name alone.
inline std::vector<Entry> list(const ksutil::OwnFolder& folder) {
    std::vector<Entry> entries;
    if (!folder) return entries;
    const std::string dir = folder.real();
    DIR* d = ::opendir(dir.c_str());
    if (!d) return entries;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (!endsWithMd(name)) continue;
        const ksutil::OwnFile file = ksutil::ownFile(folder, name);
        const std::string path = file ? file.path : dir + "/" + name;
        struct stat st;
        if ((file ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0 || S_ISDIR(st.st_mode)) continue;
        Entry entry;
        entry.file = name;
        entry.bytes = static_cast<std::uint64_t>(st.st_size);
        entry.mtime = st.st_mtime > 0 ? static_cast<std::uint64_t>(st.st_mtime) : 0;
        entry.isIndex = lowerAscii(name) == "memory.md";
        std::string raw;
        if (file && readRegularFile(path, raw, true, kMaxFileBytes)) {
            const std::string text = ksutil::toUtf8Lenient(raw);
            entry.name = frontmatterValue(text, "name");
            entry.description = frontmatterValue(text, "description");
            entry.type = frontmatterValue(text, "type");
            entry.modified = frontmatterValue(text, "modified");
            entry.links = linksIn(text);
        }
        if (entry.name.empty()) {
            const std::size_t dot = name.rfind('.');
            entry.name = name.substr(0, dot);
        }
        entries.push_back(std::move(entry));
    }
    ::closedir(d);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.isIndex != b.isIndex) return a.isIndex;
        return a.mtime > b.mtime;
    });
    return entries;
}
// The same for a folder named by its path, checked as a way's folders are.
inline std::vector<Entry> list(const std::string& dir) {
    if (dir.empty()) return std::vector<Entry>();
    return list(ksutil::openWayFolder(dir));
}

// Whether `name` may name a memory file: a plain name ending in .md (any
// case) that cannot leave its folder and is not hidden.
inline bool validName(const std::string& name) {
    if (name.empty() || name[0] == '.') return false;
    if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return false;
    if (name.find("..") != std::string::npos) return false;
    return endsWithMd(name);
}

// Whether `name` denotes a memory file of `dir` (validName, and there is a
// folder). On success `path` is dir + "/" + name.
inline bool resolve(const std::string& dir, const std::string& name, std::string& path) {
    if (dir.empty() || !validName(name)) return false;
    path = dir + "/" + name;
    return true;
}

}  // namespace ksmem
