// Routes of the Claude memory files of the workspace: list, read, write. All
// three work on the memory folder of the first root that has one; they never
// create it (the project setup or the Claude program does). When that folder
// fails the checks of its way they refuse, saying why; a write without one
// says which folder is missing. A name the listing shows with U+FFFD for a
// name that is not UTF-8 is refused, as the workspace routes refuse it: it
// names another note, or none.
#include "routes.h"

#include "app.h"
#include "door.h"
#include "file_lock.h"
#include "json.h"
#include "memory.h"
#include "net.h"
#include "request.h"
#include "util.h"
#include "workspace.h"

#include <cerrno>
#include <sys/stat.h>

namespace {

constexpr const char* kNotMemoryFile = "not a memory file";
constexpr const char* kNoSuchMemory = "no such memory";
constexpr const char* kWriteFailed = "could not write the memory";
constexpr const char* kReadFailed = "could not read the memory";
constexpr const char* kContentsNotText = "contents must be a string";

// The size cap of a memory file, in whole MiB, for the replies that name it.
std::string maxMiB() { return std::to_string(ksmem::kMaxFileBytes >> 20); }

bool list(App& app, const ksnet::Request& req, ksnet::Response& res);
bool read(App& app, const ksnet::Request& req, ksnet::Response& res);
bool write(App& app, const ksnet::Request& req, ksnet::Response& res);

const RouteEntry kRoutes[] = {
    {"/api/memory/list", list},
    {"/api/memory/read", read},
    {"/api/memory/write", write},
};

// The memory folder of the workspace, "" when there is none or, with
// `refusal` set, when it may not be used; the settings lock is released
// before any file is touched.
ksutil::OwnFolder memoryFolder(App& app, std::string& refusal) {
    std::vector<std::string> folders;
    for (const auto& root : app.settings().roots) folders.push_back(root.path);
    return ksmem::folderFor(folders, &refusal);
}

// The note `file` of the folder where it is now: a link there judged as a
// link on the way is. Its path, or "" with `refusal` set when another
// account could change it.
std::string notePath(const ksutil::OwnFolder& folder, const std::string& file, std::string& refusal) {
    const ksutil::OwnFile note = ksutil::ownFile(folder, file);
    if (note.refused) refusal = note.error;
    if (note) return note.path;
    // Not to be followed (a loop): named where it stands, so that what is
    // refused is said as for any file that cannot be read or written.
    return note.refused ? std::string() : folder.real() + "/" + file;
}

// Why a write found no memory folder: the first root's is missing (or
// something that is no folder stands on its way), named with the cause.
std::string noFolderRefusal(App& app) {
    const std::vector<ksindex::Root> roots = app.settings().roots;
    const std::string folder = roots.empty() ? std::string() : ksmem::memoryFolderOf(roots.front().path);
    if (folder.empty()) return ksws::writeFailureText(kWriteFailed, ENOENT);
    struct stat st;
    const int e = ::stat(folder.c_str(), &st) != 0 ? errno : ENOTDIR;
    return ksws::writeFailureText(std::string(kWriteFailed) + ": " + folder, e);
}

// The refusal of a name that stands for a note whose name is not UTF-8
// (the listing shows it with U+FFFD); "" for any other.
std::string nameRefusal(const std::string& dir, const std::string& file) {
    return ksutil::nameNotUtf8On(dir, dir + "/" + file).empty() ? std::string() : ksutil::nameNotUtf8Refusal(file);
}

bool list(App& app, const ksnet::Request&, ksnet::Response& res) {
    std::string refusal;
    const ksutil::OwnFolder folder = memoryFolder(app, refusal);
    if (!refusal.empty()) return respondError(res, 409, refusal);
    const std::string dir = folder ? folder.path() : std::string();
    // Memories are saved through temporaries beside them: one whose save
    // was killed goes when the folder is read.
    if (folder) ksws::removeStaleSaveTemps(folder.real());
    ksjson::Json entries = ksjson::Json::array();
    for (const ksmem::Entry& e : ksmem::list(folder)) {
        ksjson::Json item = ksjson::Json::object();
        item.set("file", e.file);
        item.set("name", e.name);
        item.set("description", e.description);
        item.set("type", e.type);
        item.set("modified", e.modified);
        item.set("bytes", e.bytes);
        item.set("isIndex", e.isIndex);
        ksjson::Json links = ksjson::Json::array();
        for (const std::string& link : e.links) links.push(link);
        item.set("links", std::move(links));
        entries.push(std::move(item));
    }
    ksjson::Json reply = ksjson::Json::object();
    reply.set("directory", dir);
    reply.set("entries", std::move(entries));
    return respondOk(res, std::move(reply));
}

bool read(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const std::string file = req.param("file");
    std::string refusal;
    const ksutil::OwnFolder folder = memoryFolder(app, refusal);
    if (!refusal.empty()) return respondError(res, 409, refusal);
    if (!ksmem::validName(file)) return respondError(res, 400, kNotMemoryFile);
    if (!folder) return respondError(res, 404, kNoSuchMemory);
    const std::string dir = folder.real();
    refusal = nameRefusal(dir, file);
    if (!refusal.empty()) return respondError(res, 400, refusal);
    const std::string path = notePath(folder, file, refusal);
    if (!refusal.empty()) return respondError(res, 409, refusal);
    std::string raw;
    const ksutil::BoundedRead got = ksutil::readBoundedFile(path, ksmem::kMaxFileBytes, raw);
    const int e = errno;
    if (got == ksutil::BoundedRead::TooLarge)
        return respondError(res, 413, "the memory file is too large to open (over " + maxMiB() + " MiB)");
    if (got != ksutil::BoundedRead::Read) {
        // What the listing never shows (nothing, a folder) is no memory; a
        // note that could not be read says why.
        struct stat st;
        if (e == ENOENT || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
            return respondError(res, 404, kNoSuchMemory);
        return respondError(res, 500,
                            ksws::writeFailureText(kReadFailed, got == ksutil::BoundedRead::NotRegular ? EINVAL : e, path));
    }
    ksjson::Json reply = ksjson::Json::object();
    reply.set("file", file);
    // Judged as every file is, and named as the file read names it: a save writes it back so.
    if (ksutil::judgedWindows1252(raw)) {
        reply.set("contents", ksutil::fromWindows1252(raw));
        reply.set("encoding", "windows-1252");
    } else {
        reply.set("contents", std::move(raw));
    }
    return respondOk(res, std::move(reply));
}

bool write(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const ksjson::Json body = parseBody(req);
    const std::string file = textMember(body, "file");
    std::string refusal;
    const ksutil::OwnFolder folder = memoryFolder(app, refusal);
    if (!refusal.empty()) return respondError(res, 409, refusal);
    if (!ksmem::validName(file)) return respondError(res, 400, kNotMemoryFile);
    refusal = badBytesRefusal(req, {file});
    if (!refusal.empty()) return respondError(res, 400, refusal);
    if (!folder) return respondError(res, 409, noFolderRefusal(app));
    const std::string dir = folder.real();
    refusal = nameRefusal(dir, file);
    if (!refusal.empty()) return respondError(res, 400, refusal);
    const std::string path = notePath(folder, file, refusal);
    if (!refusal.empty()) return respondError(res, 409, refusal);
    // A body without a text (a lost member, a null) must never empty a memory.
    const ksjson::Json& contents = body["contents"];
    if (contents.type != ksjson::Json::String) return respondError(res, 400, kContentsNotText);
    // What the read route would refuse to open is never written. The cap
    // holds for the bytes written: a Windows-1252 note's text is up to three
    // times as long as its bytes, so only a text longer than that is sure
    // to be too large before the file is looked at.
    const std::string tooLarge = "the memory file is too large to save (over " + maxMiB() + " MiB)";
    if (contents.text.size() > 3 * ksmem::kMaxFileBytes) return respondError(res, 413, tooLarge);
    // Through a temporary file and a rename: a failed write leaves the old
    // memory whole.
    const kscheckout::DoorPass pass({path});
    if (!pass.allowed()) return respondError(res, 409, pass.refusal());
    const ksws::FileLock lock(path);
    // A memory read converted from Windows-1252 is written back so.
    std::string bytes;
    bool reverse = false;
    if (const int e = ksws::windows1252ForSave(path, contents.text, bytes, reverse))
        return respondError(res, 500, ksws::encodingRefusal(e));
    const std::string& written = reverse ? bytes : contents.text;
    if (written.size() > ksmem::kMaxFileBytes) return respondError(res, 413, tooLarge);
    int e = 0;
    if (!ksws::writeFileAtomic(path, written, false, &e, nullptr, ksws::kOwnFileMode))
        return respondError(res, 500, ksws::writeFailureText(kWriteFailed, e, path));
    return respondOk(res);
}

}  // namespace

void registerMemoryRoutes(App& app) { registerRoutes(app, kRoutes); }
