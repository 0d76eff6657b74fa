// Routes of the workspace: roots, the tree, and reading and changing files.
//
// Every handler works on a copy of the roots (App::workspaceCopy), so a slow
// disk never holds up the settings lock.
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gio/gio.h>

#include "app.h"
#include "desktop.h"
#include "door.h"
#include "json.h"
#include "net.h"
#include "request.h"
#include "routes.h"
#include "util.h"
#include "workspace.h"

namespace {

using ksjson::Json;
using ksnet::Request;
using ksnet::Response;

// Sent by `fileWrite` when the body's contents member is missing or is not a JSON string.
constexpr const char* kContentsNotText = "contents must be a string";

// A file name as an HTTP quoted string: quote and backslash escaped, control
// bytes left out.
std::string quotedName(const std::string& name) {
    // For example, a"b becomes "a\"b". A tab or newline is dropped, and every byte from 0x20 up is
    // kept as it is.
    std::string out = "\"";
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20) continue;
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// The JSON form of a FileInfo, for the info and read routes.
Json fileInfoJson(const ksws::FileInfo& info, const std::string& path) {
    Json out = Json::object();
    out.set("path", Json(std::string(path)));
    // The name is the last segment of the requested path, not a field of the `FileInfo`.
    out.set("name", Json(ksutil::baseName(path)));
    out.set("exists", Json(info.exists));
    out.set("directory", Json(info.directory));
    // Size and time become JSON numbers through double.
    out.set("size", Json(static_cast<double>(info.size)));
    out.set("modified", Json(static_cast<double>(info.modified)));
    out.set("kind", Json(std::string(info.kind)));
    out.set("mime", Json(std::string(info.mime)));
    out.set("language", Json(std::string(info.language)));
    out.set("binary", Json(info.binary));
    return out;
}

// ---------------------------------------------------------------------------
// Roots

bool workspaceAdd(App& app, const Request& req, Response& res) {
    Json body = parseBody(req);
    // A folder named with a backslash is that folder; only a path that names
    // nothing as given is read as written the Windows way.
    const std::string given = textMember(body, "path");
    // The given spelling is tried first. The error text shows the converted path, because that is
    // the last one tried.
    std::string path = given;
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) path = ksutil::toPosixPath(given);
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return respondError(res, 400, "not a folder: " + path);
    bool added = false;
    std::string saveError;
    // `added` reports whether the root is new. Watching and indexing restart only then, so adding
    // an open folder again changes nothing but the reply's alreadyOpen.
    std::string name = app.ensureRoot(path, added, &saveError);
    if (added) {
        app.watchRoots();
        app.startIndex();
    }
    // The root holds for this run either way; only the save failed.
    if (!saveError.empty()) return respondError(res, 500, saveError);
    Json out = Json::object();
    out.set("name", Json(std::string(name)));
    out.set("alreadyOpen", Json(!added));
    return respondOk(res, std::move(out));
}

bool workspaceRemove(App& app, const Request& req, Response& res) {
    Json body = parseBody(req);
    std::string name = textMember(body, "name");
    bool found = false;
    std::string saveError;
    // Runs under the settings lock. Returning false leaves the settings untouched, and `found` is
    // set only on the path that returns true.
    const ksws::Config updated = app.changeSettings([&](ksws::Config& c) {
        std::vector<ksindex::Root> kept;
        // Every root with this name is dropped, not just the first one.
        for (const ksindex::Root& r : c.roots)
            if (r.name != name) kept.push_back(r);
        // No root had this name: nothing changes and the reply is 404.
        if (kept.size() == c.roots.size()) return false;
        c.roots = std::move(kept);
        // The repositories share the settings lock, so both change together.
        std::vector<RepoEntry> repos;
        for (const RepoEntry& e : app.repos)
            if (e.name != name) repos.push_back(e);
        app.repos = std::move(repos);
        found = true;
        return true;
    }, &saveError);
    if (!found) return respondError(res, 404, "no folder called " + name + " in the workspace");
    // Watching and indexing restart even when the save failed, since the roots already changed for
    // this run.
    app.watchRoots();
    app.startIndex();
    if (!saveError.empty()) return respondError(res, 500, saveError);
    Json out = Json::object();
    out.set("config", updated.toJson());
    return respondOk(res, std::move(out));
}

// ---------------------------------------------------------------------------
// Reading

bool fileInfo(App& app, const Request& req, Response& res) {
    std::string path = req.param("path");
    // Checks run in this order: a bad name is a 400, a missing item is a 404 worded by
    // `readRefusal`, and only then is the info sent.
    const ksws::Workspace ws = app.workspaceCopy();
    const std::string refusal = ws.nameRefusal(path);
    if (!refusal.empty()) return respondError(res, 400, refusal);
    ksws::FileInfo info = ws.inspect(path);
    if (!info.exists) return respondError(res, 404, ws.readRefusal(path));
    return respondOk(res, fileInfoJson(info, path));
}

bool fileRead(App& app, const Request& req, Response& res) {
    std::string path = req.param("path");
    const ksws::Workspace ws = app.workspaceCopy();
    const std::string refusal = ws.nameRefusal(path);
    if (!refusal.empty()) return respondError(res, 400, refusal);
    ksws::FileInfo info = ws.inspect(path);
    if (!info.exists) return respondError(res, 404, ws.readRefusal(path));
    Json out = fileInfoJson(info, path);
    std::string text;
    // A binary file is answered with its info and empty contents. Text is read up to
    // `kMaxTextBytes`, and a longer file is flagged truncated.
    if (!info.binary) {
        std::string error;
        bool cut = false, converted = false;
        if (!ws.readTextFile(path, ksws::kMaxTextBytes, text, cut, error, &converted))
            return respondError(res, 404, error);
        if (cut) out.set("truncated", Json(true));
        // Not UTF-8: the text was read as Windows-1252, and a save writes it so.
        if (converted) out.set("encoding", Json("windows-1252"));
    }
    out.set("contents", Json(std::move(text)));
    return respondOk(res, std::move(out));
}

bool fileRaw(App& app, const Request& req, Response& res) {
    std::string path = req.param("path");
    const ksws::Workspace ws = app.workspaceCopy();
    const std::string refusal = ws.nameRefusal(path);
    if (!refusal.empty()) return respondError(res, 400, refusal);
    ksws::FileInfo info = ws.inspect(path);
    if (!info.exists) return respondError(res, 404, ws.readRefusal(path));
    // A folder has no raw bytes, so it gets a 404.
    if (info.directory) return respondError(res, 404, "file not found");
    std::string error;
    int fd = -1;
    std::uint64_t size = 0;
    // On success `fd` is open and `size` is the length to send. Both go straight into the
    // `FileBody`.
    if (!ws.openRawFile(path, fd, size, error)) return respondError(res, 404, error);
    Response out;
    out.status = 200;
    // A file with no known MIME type is served as a generic byte stream.
    out.contentType = info.mime.empty() ? "application/octet-stream" : info.mime;
    // Sent from the file: a large one is never held in memory.
    out.fileBody = std::make_shared<ksnet::FileBody>(fd, size);
    // The name goes through `quotedName`, so a quote, backslash or control byte in it cannot end
    // or split the header.
    out.headers["Content-Disposition"] = "inline; filename=" + quotedName(ksutil::baseName(path));
    out.headers["Cache-Control"] = "no-store";
    // A repository's HTML or SVG must not act as the interface.
    out.headers["Content-Security-Policy"] = "sandbox allow-scripts";
    out.headers["X-Content-Type-Options"] = "nosniff";
    // The whole response is replaced here rather than built through `respondOk`, because the body
    // is a file and not JSON.
    res = std::move(out);
    return true;
}

// ---------------------------------------------------------------------------
// Changing

bool fileWrite(App& app, const Request& req, Response& res) {
    Json body = parseBody(req);
    std::string path = textMember(body, "path");
    const ksws::Workspace ws = app.workspaceCopy();
    std::string abs, error = badBytesRefusal(req, {path});
    // `||` short-circuits: `resolveInside` runs only when `badBytesRefusal` found nothing, and
    // `error` holds whichever refusal came first. `abs` is the absolute path the door and the
    // index use.
    if (!error.empty() || !ws.resolveInside(path, abs, error)) return respondError(res, 400, error);
    // A body without a text (a lost member, a null) must never empty the file.
    if (body["contents"].type != Json::String) return respondError(res, 400, kContentsNotText);
    {
        // Never between a task merge's check of the user's files and its write.
        const kscheckout::DoorPass pass({abs});
        if (!pass.allowed()) return respondError(res, 409, pass.refusal());
        if (!ws.writeTextFile(path, body["contents"].text, error)) return respondError(res, 400, error);
    }
    // The reply carries the index stats after this file was reindexed.
    app.index.reindexFile(abs);
    Json out = Json::object();
    out.set("index", app.index.statsJson());
    return respondOk(res, std::move(out));
}

bool fileCreate(App& app, const Request& req, Response& res) {
    Json body = parseBody(req);
    std::string path = textMember(body, "path");
    // The flag picks between `createDirectory` and `createFile`; contents are read only for a
    // file.
    const bool directory = flagMember(body, "directory");
    const ksws::Workspace ws = app.workspaceCopy();
    std::string error = badBytesRefusal(req, {path});
    if (!error.empty()) return respondError(res, 400, error);
    std::string abs;
    if (!ws.resolveInside(path, abs, error)) return respondError(res, 400, error);
    {
        const kscheckout::DoorPass pass({abs});
        if (!pass.allowed()) return respondError(res, 409, pass.refusal());
        if (directory) {
            if (!ws.createDirectory(path, error)) return respondError(res, 400, error);
        } else if (!ws.createFile(path, textMember(body, "contents"), error)) {
            return respondError(res, 400, error);
        }
    }
    // Only a new file is indexed; a new folder has nothing in it yet.
    if (!directory) app.index.reindexFile(abs);
    return respondOk(res);
}

bool fileRename(App& app, const Request& req, Response& res) {
    Json body = parseBody(req);
    const ksws::Workspace ws = app.workspaceCopy();
    const std::string from = textMember(body, "from"), to = textMember(body, "to");
    std::string error = badBytesRefusal(req, {from, to});
    std::string src, dst;
    // Both ends must resolve inside the workspace; `error` carries the first failure.
    if (!error.empty() || !ws.resolveInside(from, src, error) || !ws.resolveInside(to, dst, error))
        return respondError(res, 400, error);
    {
        // Both ends: a merge may write the name it takes or the one it leaves.
        const kscheckout::DoorPass pass({src, dst});
        if (!pass.allowed()) return respondError(res, 409, pass.refusal());
        if (!ws.renamePath(from, to, error)) return respondError(res, 400, error);
    }
    // The whole index is restarted, not one file: the old name must leave it, and a renamed folder
    // moves every file under it.
    app.startIndex();
    return respondOk(res);
}

bool fileDelete(App& app, const Request& req, Response& res) {
    Json body = parseBody(req);
    std::string path = textMember(body, "path");
    const ksws::Workspace ws = app.workspaceCopy();
    std::string error = badBytesRefusal(req, {path}), abs;
    if (!error.empty() || !ws.resolveInside(path, abs, error)) return respondError(res, 400, error);
    {
        const kscheckout::DoorPass pass({abs});
        if (!pass.allowed()) return respondError(res, 409, pass.refusal());
        if (!ws.deletePath(path, error)) return respondError(res, 400, error);
    }
    // The index drops the path only after the delete succeeded under the pass.
    app.index.removeFile(abs);
    return respondOk(res);
}

// Asks the desktop's file manager to show the item; its folder is opened
// when no file manager offers that.
void showInFileManager(const std::string& abs) {
    GFile* file = g_file_new_for_path(abs.c_str());
    // Only the URI is needed after this, so the `GFile` is released at once.
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // The error is freed and reset because GLib requires a null `GError*` on entry, and the same
    // variable is passed to the D-Bus call.
    if (error) {
        g_error_free(error);
        error = nullptr;
    }
    bool shown = false;
    if (bus && uri) {
        const char* uris[] = {uri, nullptr};
        // Calls ShowItems with a one-item URI array and an empty startup id, waiting at most 3000
        // ms. No service, a timeout or a refusal leaves `shown` false.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
        if (reply) {
            shown = true;
            g_variant_unref(reply);
        }
    }
    // The fallback opens the item's parent folder.
    if (!shown) openWithDesktop(ksutil::dirName(abs));
    if (error) g_error_free(error);
    if (bus) g_object_unref(bus);
    // `g_free` accepts the null `uri` that a failed conversion would leave.
    g_free(uri);
}

bool shellReveal(App& app, const Request& req, Response& res) {
    Json body = parseBody(req);
    std::string abs, error;
    // The path only has to resolve inside the workspace; `badBytesRefusal` is not applied here.
    if (!app.workspaceCopy().resolveInside(textMember(body, "path"), abs, error))
        return respondError(res, 400, error);
    // A folder is opened itself; anything else is shown in its folder.
    if (ksutil::dirExists(abs))
        openWithDesktop(abs);
    else
        showInFileManager(abs);
    return respondOk(res);
}

// ---------------------------------------------------------------------------
// Listing

bool tree(App& app, const Request& req, Response& res) {
    std::string path = req.param("path");
    const ksws::Workspace ws = app.workspaceCopy();
    const std::string refusal = ws.nameRefusal(path);
    if (!refusal.empty()) return respondError(res, 400, refusal);
    bool ok = false;
    std::string why;
    std::vector<ksws::DirEntry> entries = ws.listDirectory(path, ok, &why);
    // The reply names the path and, when `listDirectory` gave one, the reason.
    if (!ok) return respondError(res, 404, "cannot list: " + path + (why.empty() ? "" : ": " + why));
    Json list = Json::array();
    for (ksws::DirEntry& e : entries) {
        Json item = Json::object();
        // The strings are moved out because `entries` is not used after this loop.
        item.set("name", Json(std::move(e.name)));
        item.set("path", Json(std::move(e.path)));
        item.set("directory", Json(e.directory));
        item.set("size", Json(static_cast<double>(e.size)));
        list.push(std::move(item));
    }
    Json out = Json::object();
    out.set("entries", std::move(list));
    return respondOk(res, std::move(out));
}

// Maps each request path to its handler; `registerWorkspaceRoutes` hands the whole table to
// `registerRoutes`.
const RouteEntry kRoutes[] = {
    {"/api/workspace/add", workspaceAdd},
    {"/api/workspace/remove", workspaceRemove},
    {"/api/tree", tree},
    {"/api/file/info", fileInfo},
    {"/api/file/read", fileRead},
    {"/api/file/raw", fileRaw},
    {"/api/file/write", fileWrite},
    {"/api/file/create", fileCreate},
    {"/api/file/rename", fileRename},
    {"/api/file/delete", fileDelete},
    {"/api/shell/reveal", shellReveal},
};

}  // namespace

void registerWorkspaceRoutes(App& app) { registerRoutes(app, kRoutes); }
