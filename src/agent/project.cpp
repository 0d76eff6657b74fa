// Project setup for the Claude program: the status of a root and the steps
// that prepare it. The files written here may come from a cloned repository,
// so a link in their place is never followed out of the root, and a file
// that cannot be understood is left as it is rather than replaced.
#include "project.h"

#include "file_lock.h"
#include "memory.h"
#include "util.h"
#include "workspace.h"

#include <cerrno>
#include <sys/stat.h>

const char* const kIgnoreEntries[2] = {".kestrova/", ".claude/settings.local.json"};

namespace {

// What lies at a path, links not followed.
enum class Kind { Missing, File, Folder, Other, Error };

Kind kindAt(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Kind::Missing : Kind::Error;
    if (S_ISREG(st.st_mode)) return Kind::File;
    if (S_ISDIR(st.st_mode)) return Kind::Folder;
    return Kind::Other;  // a link, a FIFO, a device, a socket
}

// One JSON object from a settings text: a byte-order mark is skipped, only
// blanks may follow the value. False for anything else.
bool parseObject(const std::string& raw, ksjson::Json& out) {
    std::size_t pos = 0;
    if (raw.size() > 2 && static_cast<unsigned char>(raw[0]) == 0xEF && static_cast<unsigned char>(raw[1]) == 0xBB &&
        static_cast<unsigned char>(raw[2]) == 0xBF)
        pos = 3;
    bool ok = true;
    ksjson::Json value = ksjson::Json::parseValue(raw, pos, ok);
    if (!ok || !value.isObject()) return false;
    for (; pos < raw.size(); ++pos)
        if (!ksutil::isBlank(raw[pos])) return false;
    out = std::move(value);
    return true;
}

// The folder R/.claude as a real folder inside the root, made when missing.
bool ensureClaudeFolder(const std::string& dir) {
    switch (kindAt(dir)) {
    case Kind::Folder: return true;
    case Kind::Missing:
        if (::mkdir(dir.c_str(), 0755) == 0) return true;
        return errno == EEXIST && kindAt(dir) == Kind::Folder;
    default: return false;
    }
}

// The personal settings to start from: {} for a missing or blank file, the
// object of a valid one. False for a link, a folder, an unreadable file or
// one whose text is not a JSON object: the user's members must not be lost.
bool loadPersonalSettings(const std::string& path, ksjson::Json& out) {
    switch (kindAt(path)) {
    case Kind::Missing: out = ksjson::Json::object(); return true;
    case Kind::File: break;
    default: return false;
    }
    std::string raw;
    if (!ksmem::readRegularFile(path, raw, false)) return false;
    if (ksutil::trim(raw).empty()) {
        out = ksjson::Json::object();
        return true;
    }
    return parseObject(raw, out);
}

bool writeSettings(const std::string& folder, const SetupRequest& request) {
    const std::string dir = folder + "/.claude";
    const std::string path = dir + "/settings.local.json";
    if (!ensureClaudeFolder(dir)) return false;
    // Read, changed and written back with no other write of it between.
    const ksws::FileLock lock(path);
    ksjson::Json settings;
    if (!loadPersonalSettings(path, settings)) return false;
    if (request.hasMemory) settings.set("autoMemoryEnabled", request.memory);
    if (request.hasDream) settings.set("autoDreamEnabled", request.dream);
    // Looked at once more right before the write: a link that appeared
    // meanwhile is still not followed.
    const Kind now = kindAt(path);
    if (now != Kind::Missing && now != Kind::File) return false;
    return ksws::writeFileAtomic(path, prettyJson(settings, 0) + "\n");
}

// Empty when nothing fails; otherwise the text for "failed".
std::string createMemory(const std::string& rootName, const std::string& folder) {
    const ksutil::FolderWay way = ksmem::memoryWayOf(folder);
    const ksutil::OwnFolder memory = way.base.empty() ? ksutil::OwnFolder() : ksutil::openOwnFolder(way);
    if (!memory) return kMemoryFolderFailed;
    // Where the checked way led, and the index as a link there may be
    // followed: never the way's text resolved again.
    const ksutil::OwnFile file = ksutil::ownFile(memory, "MEMORY.md");
    if (!file) return kMemoryIndexFailed;
    const std::string& index = file.path;
    const ksws::FileLock lock(index);
    if (ksutil::fileExists(index)) return std::string();
    const std::string text = "# Memory\n\nWhat Claude has learned about " + rootName + ", one line per memory file.\n";
    int err = 0;
    // Never replaces an index the program wrote meanwhile.
    if (ksws::writeFileAtomic(index, text, true, &err, nullptr, ksws::kOwnFileMode)) return std::string();
    if (err == EEXIST && ksutil::fileExists(index)) return std::string();
    return kMemoryIndexFailed;
}

// False when the entries were missing and could not be added; `changed`
// tells whether the file was written.
bool updateGitignore(const std::string& folder, bool& changed) {
    changed = false;
    std::string missing;
    for (const char* entry : kIgnoreEntries)
        if (!gitignoreHas(folder, entry)) missing += std::string(entry) + "\n";
    if (missing.empty()) return true;

    const std::string path = folder + "/.gitignore";
    const ksws::FileLock lock(path);
    std::string text;
    switch (kindAt(path)) {
    case Kind::Missing: break;
    case Kind::File:
        // A file that exists but cannot be read would be replaced by the new
        // lines alone.
        if (!ksmem::readRegularFile(path, text, false)) return false;
        break;
    default: return false;  // a link (perhaps out of the root), a folder, ...
    }
    if (!text.empty() && text.back() != '\n') text += '\n';
    if (!text.empty()) text += '\n';
    text += std::string(kIgnoreHeader) + "\n" + missing;
    const Kind now = kindAt(path);
    if (now != Kind::Missing && now != Kind::File) return false;
    if (!ksws::writeFileAtomic(path, text)) return false;
    changed = true;
    return true;
}

}  // namespace

std::string projectMemoryDir(const std::string& rootFolder) { return ksmem::memoryFolderOf(rootFolder); }

ksjson::Json readJsonObjectFile(const std::string& path) {
    std::string raw;
    ksjson::Json out = ksjson::Json::object();
    if (!ksmem::readRegularFile(path, raw)) return out;
    parseObject(raw, out);
    return out;
}

bool settingFlag(const ksjson::Json& personal, const ksjson::Json& shared, const std::string& key) {
    const ksjson::Json* from = personal.has(key) ? &personal : shared.has(key) ? &shared : nullptr;
    if (!from) return false;
    const ksjson::Json& v = (*from)[key];
    return v.isBool() && v.boolean;
}

bool gitignoreHas(const std::string& rootFolder, const std::string& entry) {
    std::string text;
    if (!ksmem::readRegularFile(rootFolder + "/.gitignore", text, false)) return false;
    for (const std::string& raw : ksutil::split(text, '\n')) {
        const std::string line = ksutil::trim(raw);
        if (line == entry || line == "/" + entry || line + "/" == entry) return true;
    }
    return false;
}

std::string prettyJson(const ksjson::Json& value, int level) {
    const std::string indent(static_cast<std::size_t>(2 * (level + 1)), ' ');
    const std::string closing(static_cast<std::size_t>(2 * level), ' ');
    std::string out;
    if (value.isObject()) {
        if (value.members.empty()) return "{}";
        out = "{\n";
        std::size_t left = value.members.size();
        for (const auto& member : value.members) {
            out += indent;
            ksjson::Json::dumpString(member.first, out);
            out += ": " + prettyJson(member.second, level + 1);
            out += --left ? ",\n" : "\n";
        }
        return out + closing + "}";
    }
    if (value.isArray()) {
        if (value.items.empty()) return "[]";
        out = "[\n";
        std::size_t left = value.items.size();
        for (const auto& item : value.items) {
            out += indent + prettyJson(item, level + 1);
            out += --left ? ",\n" : "\n";
        }
        return out + closing + "]";
    }
    value.dumpTo(out);
    return out;
}

ksjson::Json folderStatus(const std::string& rootName, const std::string& folder) {
    ksjson::Json status = ksjson::Json::object();
    status.set("ok", true);
    status.set("root", rootName);
    status.set("path", folder);
    status.set("claudeMd", ksutil::fileExists(folder + "/CLAUDE.md"));
    const ksjson::Json shared = readJsonObjectFile(folder + "/.claude/settings.json");
    const ksjson::Json personal = readJsonObjectFile(folder + "/.claude/settings.local.json");
    status.set("autoMemory", settingFlag(personal, shared, "autoMemoryEnabled"));
    status.set("autoDream", settingFlag(personal, shared, "autoDreamEnabled"));
    const std::string memoryDir = projectMemoryDir(folder);
    status.set("memoryDir", memoryDir);
    status.set("memoryIndex", !memoryDir.empty() && ksutil::fileExists(memoryDir + "/MEMORY.md"));
    const bool isRepo = ksutil::dirExists(folder + "/.git") || ksutil::fileExists(folder + "/.git");
    status.set("isRepo", isRepo);
    status.set("gitignored", !isRepo || (gitignoreHas(folder, kIgnoreEntries[0]) && gitignoreHas(folder, kIgnoreEntries[1])));
    return status;
}

ksjson::Json projectStatus(const ksws::Config& settings, const std::string& rootName) {
    const std::string folder = settings.rootPath(rootName);
    if (folder.empty()) {
        ksjson::Json status = ksjson::Json::object();
        status.set("ok", false);
        status.set("root", rootName);
        status.set("path", "");
        return status;
    }
    return folderStatus(rootName, folder);
}

SetupResult setupProject(const std::string& rootName, const std::string& folder, const SetupRequest& request) {
    SetupResult result;
    if (request.settings) {
        if (writeSettings(folder, request))
            result.done.push_back("settings");
        else
            result.failed.push_back(kSettingsFailed);
    }
    if (request.createMemory) {
        const std::string failure = createMemory(rootName, folder);
        if (failure.empty())
            result.done.push_back("memory");
        else
            result.failed.push_back(failure);
    }
    if (request.gitignore) {
        bool changed = false;
        if (!updateGitignore(folder, changed))
            result.failed.push_back(kGitignoreFailed);
        else if (changed)
            result.done.push_back("gitignore");
    }
    return result;
}
