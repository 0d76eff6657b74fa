// Static files below a folder, with a memory cache of their bodies keyed by
// path and checked against size and modification time.
#include "net.h"

#include "filetype.h"
#include "util.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ksnet {

std::string mimeTypeFor(const std::string& path) {
    std::string key = kstype::extensionOf(ksutil::baseName(path));
    if (!key.empty())
        for (const auto& rule : kstype::kRules)
            if (key == rule.ext) return rule.mime;
    if (ksutil::extension(path) == "wasm") return "application/wasm";
    return "application/octet-stream";
}

Response Server::serveStatic(const Request& req) const {
    if (staticRoot.empty()) return Response::error(404, "not found");
    std::string rel = req.path;
    if (rel.empty() || rel == "/") rel = "/index.html";
    return serveFile(req, staticRoot, rel);
}

Response Server::serveFile(const Request& req, const std::string& root, const std::string& rel) const {
    // The system calls below would end the name at a NUL, serving another
    // file than the one asked for (and under the asked-for type).
    if (rel.find('\0') != std::string::npos) return Response::error(404, "not found");
    // The interface's own files have no backslash in their names: one in an
    // address is read as a slash, as a browser would.
    std::string base = ksutil::canonical(root);
    std::string full = ksutil::canonical(ksutil::pathJoin(base, ksutil::toPosixPath(rel)));
    bool inside = full == base || (full.size() > base.size() && full.compare(0, base.size(), base) == 0 &&
                                   (base == "/" || full[base.size()] == '/'));
    if (!inside) return Response::error(403, "path escapes static root");

    struct stat st{};
    if (::stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return Response::error(404, "not found: " + rel);
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t mtimeNs = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL +
                            static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    char tag[48];
    std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(mtimeNs));

    Response res;
    res.contentType = mimeTypeFor(full);
    res.headers["Cache-Control"] = "no-cache";
    res.headers["ETag"] = tag;
    auto inm = req.headers.find("if-none-match");
    if (inm != req.headers.end() && inm->second == tag) {
        res.status = 304;
        return res;
    }

    std::shared_ptr<const std::string> body;
    {
        std::unique_lock<std::mutex> lock(cacheMutex);
        for (;;) {
            auto it = cache.find(full);
            if (it != cache.end() && it->second.size == size && it->second.mtimeNs == mtimeNs) {
                body = it->second.body;
                break;
            }
            if (cacheFilling.insert(full).second) break;  // this request reads it
            cacheFilled.wait(lock);
        }
    }
    if (body) {
        res.sharedBody = std::move(body);
        return res;
    }
    // However this request ends, the ones waiting for the file go on: they
    // find its copy, or one of them reads the file in turn.
    struct FillTurn {
        const Server& server;
        const std::string& path;
        ~FillTurn() {
            {
                std::lock_guard<std::mutex> lock(server.cacheMutex);
                server.cacheFilling.erase(path);
            }
            server.cacheFilled.notify_all();
        }
    } turn{*this, full};
    // Under cacheMutex: removes a stale entry (its file changed).
    auto dropEntry = [this, &full] {
        auto it = cache.find(full);
        if (it == cache.end()) return;
        cacheBytes -= it->second.body ? it->second.body->size() : 0;
        cache.erase(it);
    };

    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Response::error(500, "read failed: " + rel);
    struct stat fst{};
    if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
        ::close(fd);
        return Response::error(500, "read failed: " + rel);
    }
    auto file = std::make_shared<FileBody>(fd, static_cast<std::uint64_t>(fst.st_size));
    bool room;
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        dropEntry();
        room = file->size + cacheBytes <= kCacheCapBytes;
        if (room) ++cacheFills;
    }
    if (!room) {
        // Too large for what the cache has left: sent from the file, never
        // copied into memory.
        res.fileBody = std::move(file);
        return res;
    }
    // The size the file had when opened, and no more: a file that grows
    // meanwhile is sent as it was, one that shrinks as far as it goes.
    auto data = std::make_shared<std::string>(static_cast<std::size_t>(file->size), '\0');
    std::size_t got = 0;
    while (got < data->size()) {
        ssize_t n = ::read(fd, &(*data)[got], data->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Response::error(500, "read failed: " + rel);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    data->resize(got);
    std::shared_ptr<const std::string> shared = std::move(data);
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        dropEntry();
        if (shared->size() + cacheBytes <= kCacheCapBytes) {
            cache[full] = CachedFile{size, mtimeNs, shared};
            cacheBytes += shared->size();
        }
    }
    res.sharedBody = std::move(shared);
    return res;
}

}  // namespace ksnet
