// Text search over workspace files and replace in files.
#include "search.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

#include "filetype.h"
#include "indexer.h"
#include "proc.h"
#include "util.h"
#include "workspace.h"

namespace ksws {

namespace {

// Reads a regular file whole, giving up on anything else (a pipe or a device
// swapped in since the list was made would block or never end), on files
// over the search limit and on files with a NUL among their first bytes.
bool readSearchable(const std::string& path, std::string& out) {
    // Closed on every way out, a failed allocation included.
    ksproc::UniqueFd owned(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    if (!owned) return false;
    const int fd = owned.get();
    struct stat st;
    // The type and size come from fstat on the descriptor already opened, so the checks apply to
    // the very file that is then read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kSearchMaxFileSize)
        return false;
    out.clear();
    // st_size only sizes the buffer; the loop reads until end of file, whatever the length turns
    // out to be.
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    bool sniffed = false;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // The NUL test runs once, over the first kSearchSniffBytes only, so a NUL further into the
        // file does not exclude it.
        if (!sniffed && out.size() >= kSearchSniffBytes) {
            sniffed = true;
            if (std::memchr(out.data(), 0, kSearchSniffBytes)) return false;
        }
        if (out.size() > kSearchMaxFileSize) return false;  // grew while we read it
    }
    // A file shorter than the sniff window is tested over all its bytes; an empty file tests zero
    // bytes and is kept with empty text.
    if (!sniffed && std::memchr(out.data(), 0, std::min(out.size(), kSearchSniffBytes))) return false;
    return true;
}

// Checks whether the matcher gave up on the last text (a match or depth
// limit of the regular-expression engine) and takes its message.
bool matcherGaveUp(const ksmatch::Matcher& matcher, std::string& error) {
    // A false from next alone means no further match; only failed() tells a limit stop apart from
    // the end of the text.
    if (!matcher.failed()) return false;
    error = matcher.lastError;
    return true;
}

// Searches one text and appends its hits, at most `cap`. False when the
// matcher gave up.
bool searchText(const ksmatch::Matcher& matcher, const std::string& text, const std::string& path, int cap,
                std::vector<SearchHit>& hits, std::string& error) {
    const std::size_t size = text.size();
    const char* data = text.data();
    // Lines are 1-based. lineStart moves forward only, which works because hits arrive in
    // increasing position, so each byte is scanned for line feeds at most once.
    int line = 1;
    std::size_t lineStart = 0;
    std::size_t from = 0;
    // The cap counts every entry in hits, including any already there on entry.
    while (static_cast<int>(hits.size()) < cap) {
        ksmatch::Match m;
        if (!matcher.next(text, from, m)) {
            return !matcherGaveUp(matcher, error);
        }
        const std::size_t pos = static_cast<std::size_t>(m.pos);
        const std::size_t len = static_cast<std::size_t>(m.len);
        // Count the line feeds between the current line's start and the hit.
        while (lineStart < pos) {
            const void* lf = std::memchr(data + lineStart, '\n', pos - lineStart);
            // No line feed is left before the hit, so it lies on the current line.
            if (!lf) break;
            lineStart = static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1;
            ++line;
        }
        // The excerpt ends at the first line feed at or after the hit's start, or at the end of
        // the text, even when the match itself runs past it.
        std::size_t lineEnd = size;
        if (pos < size) {
            const void* lf = std::memchr(data + pos, '\n', size - pos);
            if (lf) lineEnd = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
        }
        // Columns count bytes, not characters: a hit at byte offset 4 of its line gets column 5.
        const int column = static_cast<int>(pos - lineStart) + 1;
        // lead counts leading spaces, tabs and carriage returns. For "\t  foo" with the hit on
        // "foo", column is 4, lead is 3 and matchColumn becomes 1, the column within the
        // indented-free text.
        std::size_t lead = 0;
        while (lineStart + lead < lineEnd &&
               (data[lineStart + lead] == ' ' || data[lineStart + lead] == '\t' || data[lineStart + lead] == '\r'))
            ++lead;
        // The excerpt is trimmed of ksutil::isBlank bytes at both ends and then cut to
        // kSearchHitTextMax bytes.
        std::size_t b = lineStart, e = lineEnd;
        while (b < e && ksutil::isBlank(data[b])) ++b;
        while (e > b && ksutil::isBlank(data[e - 1])) --e;
        SearchHit hit;
        hit.path = path;
        hit.line = line;
        hit.column = column;
        hit.matchColumn = std::max(1, column - static_cast<int>(lead));
        hit.length = static_cast<int>(len);
        hit.text.assign(data + b, std::min(e - b, kSearchHitTextMax));
        hits.push_back(std::move(hit));
        from = len > 0 ? pos + len : pos + 1;  // step past empty hits
        // An empty hit at the very end moves from past the text. With size 10 and an empty hit at
        // 10, from becomes 11 and the loop stops.
        if (from > size) break;
    }
    // Reaching the cap also returns true, even when more hits remain in the text.
    return true;
}

}  // namespace

// Files over the size limit are never searchable. A non-empty extension list admits only its exact
// members. Otherwise a file with no extension or an extension absent from kstype::kRules is
// searched, and a listed extension is searched only when its first matching rule has kind "text".
bool Workspace::searchable(const std::string& name, std::uint64_t size, const std::vector<std::string>& extensions) {
    if (size > kSearchMaxFileSize) return false;
    const std::string ext = kstype::extensionOf(name);
    if (!extensions.empty()) return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
    if (ext.empty()) return true;
    for (const auto& rule : kstype::kRules) {
        if (ext == rule.ext) return std::strcmp(rule.kind, "text") == 0;
    }
    return true;
}

// Each item is trimmed, lowercased and stripped of all leading dots, so " ..TXT " becomes "txt".
// Items left empty are dropped, and duplicates are kept.
std::vector<std::string> Workspace::normaliseExtensions(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& item : list) {
        std::string s = ksutil::lowerAscii(ksutil::trim(item));
        std::size_t dots = 0;
        while (dots < s.size() && s[dots] == '.') ++dots;
        s.erase(0, dots);
        if (!s.empty()) out.push_back(std::move(s));
    }
    return out;
}

// hardware is clamped to the range from kSearchMinWorkers to kSearchMaxWorkers, then capped at the
// file count, but never below one: hardware 0 counts as the minimum, and zero files still give one
// worker.
unsigned searchWorkerCount(std::size_t files, unsigned hardware) {
    unsigned h = std::min(std::max(hardware, kSearchMinWorkers), kSearchMaxWorkers);
    std::size_t w = std::min<std::size_t>(h, files);
    return static_cast<unsigned>(std::max<std::size_t>(w, 1));
}

// Walks every root depth-first with an explicit stack, keeping regular files that pass the name
// and size filters. It returns absolute and relative path pairs sorted by relative path; a file
// outside every root keeps its absolute path as its relative one.
SearchFileList walkSearchableFiles(const Workspace& ws, const std::vector<std::string>& exts) {
    SearchFileList list;
    std::unordered_set<std::string> seen;
    std::vector<std::string> stack;
    for (const auto& root : ws.config.roots) stack.push_back(ksutil::canonical(root.path));
    while (!stack.empty()) {
        std::string folder = std::move(stack.back());
        stack.pop_back();
        DIR* dir = ::opendir(folder.c_str());
        // A folder that cannot be opened is skipped without an error.
        if (!dir) continue;
        while (struct dirent* ent = ::readdir(dir)) {
            const char* n = ent->d_name;
            // Skips "." and "..", which would otherwise loop forever.
            if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
            std::string name = n;
            // Avoids a double slash when the folder is the filesystem root.
            std::string full = folder == "/" ? "/" + name : folder + "/" + name;
            struct stat st;
            // lstat does not follow links, so a symbolic link is neither a folder nor a regular
            // file here and is skipped, which also rules out loops through linked folders.
            if (::lstat(full.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                if (ksindex::shouldSkipDir(name) || ksutil::equalsIgnoreCase(name, "backups")) continue;
                stack.push_back(std::move(full));
            } else if (S_ISREG(st.st_mode)) {
                if (ksutil::isSaveTempName(name)) continue;
                if (!Workspace::searchable(name, static_cast<std::uint64_t>(st.st_size), exts)) continue;
                if (!seen.insert(full).second) continue;  // nested roots reach a file twice
                std::string rel;
                if (!ws.toRelative(full, rel)) rel = full;
                list.emplace_back(std::move(full), std::move(rel));
            }
        }
        ::closedir(dir);
    }
    // Sorting by relative path makes the order, and so which hits survive the cap, the same on
    // every run, whatever order readdir gave.
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    return list;
}

std::vector<SearchHit> Workspace::searchInFiles(const std::string& query, const ksmatch::Options& options,
                                                const SearchScope& scope, std::string& error) const {
    SearchFileList files = walkSearchableFiles(*this, normaliseExtensions(scope.extensions));
    return searchFileList(files, query, options, scope.maxResults, error);
}

std::vector<SearchHit> Workspace::searchFileList(const SearchFileList& files, const std::string& query,
                                                 const ksmatch::Options& options, int maxResults,
                                                 std::string& error) {
    // Cleared first, so an empty result with an empty error means no hits.
    error.clear();
    std::vector<SearchHit> result;
    {
        // The probe reports a bad query once, before any thread starts. Each worker then compiles
        // its own matcher, because a matcher keeps the state of its last run (failed, lastError).
        ksmatch::Matcher probe;
        if (!probe.compile(query, options, error)) return result;
    }
    // A maxResults of zero or below means kSearchDefaultMaxResults.
    const int cap = maxResults < 1 ? kSearchDefaultMaxResults : maxResults;
    // Hits land in the slot of their file's index, so the merge follows the sorted file order no
    // matter which thread searched which file.
    std::vector<std::vector<SearchHit>> perFile(files.size());
    // fetch_add hands each index to exactly one worker.
    std::atomic<std::uint64_t> nextIndex{0};
    // total only tells workers when to stop taking files. Files already in progress can each still
    // add up to cap hits, so the merge below trims the result to cap.
    std::atomic<int> total{0};
    // A matcher that gives up (engine limits) ends the whole search.
    std::atomic<bool> stop{false};
    std::mutex errorMutex;
    std::string workerError;

    auto worker = [&]() {
        ksmatch::Matcher matcher;
        std::string err;
        // The probe already compiled this query, so a failure here only ends this worker.
        if (!matcher.compile(query, options, err)) return;
        std::string bytes;
        // A relaxed load is enough: stop only ends the loop sooner, and join makes every write
        // visible before the results are read.
        while (!stop.load(std::memory_order_relaxed) && total.load() < cap) {
            std::uint64_t i = nextIndex.fetch_add(1);
            if (i >= files.size()) return;
            // Only the worker that drew index i touches perFile[i], so no lock is needed.
            auto& hits = perFile[i];
            // An exception must not leave a worker thread: the process
            // would end. A file that cannot be held in memory is skipped.
            try {
                if (!readSearchable(files[i].first, bytes)) continue;
                // Text that is not UTF-8 is converted before searching, so columns and lengths
                // count bytes of the converted text.
                if (!ksutil::looksLikeUtf8(bytes)) bytes = ksutil::toUtf8Lenient(bytes);
                if (!searchText(matcher, bytes, files[i].second, cap, hits, err)) {
                    std::lock_guard<std::mutex> lock(errorMutex);
                    // Only the first worker's error is kept.
                    if (workerError.empty()) workerError = err;
                    stop = true;
                    return;
                }
            } catch (const std::exception&) {
                // Partial hits of the failed file are dropped and the buffers freed, so the next
                // file starts with memory released.
                hits.clear();
                hits.shrink_to_fit();
                bytes = std::string();
                continue;
            }
            // A file's hits count toward total only once it is fully searched.
            total.fetch_add(static_cast<int>(hits.size()));
        }
    };

    const unsigned count = searchWorkerCount(files.size(), std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    threads.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        try {
            // std::thread throws when no thread can be created.
            threads.emplace_back(worker);
        } catch (...) {  // out of threads: search with those that started
            break;
        }
    }
    // With no thread started, the search runs on the calling thread.
    if (threads.empty()) worker();
    for (auto& t : threads) t.join();

    // A matcher that gave up discards every hit, even those already found, and returns only the
    // first error.
    if (stop) {
        error = workerError;
        return result;
    }
    // Merged in file order and cut at cap.
    for (auto& hits : perFile) {
        for (auto& hit : hits) {
            if (static_cast<int>(result.size()) >= cap) return result;
            result.push_back(std::move(hit));
        }
    }
    return result;
}

// Replaces every match in text with the expanded replacement, writing to out and counting
// replacements. out is complete only when count is above zero, and false means the matcher gave
// up.
bool replaceAllIn(const ksmatch::Matcher& matcher, const std::string& text, const std::string& replacement,
                  std::string& out, int& count, std::string& error) {
    out.clear();
    out.reserve(text.size());
    count = 0;
    const std::size_t size = text.size();
    std::size_t from = 0;
    for (;;) {
        ksmatch::Match m;
        if (!matcher.next(text, from, m)) {
            if (matcherGaveUp(matcher, error)) return false;
            // With no replacement, out stays empty; callers skip such text by its zero count.
            if (count > 0) out.append(text, from, std::string::npos);
            return true;
        }
        const std::size_t pos = static_cast<std::size_t>(m.pos);
        const std::size_t len = static_cast<std::size_t>(m.len);
        // Copies the unmatched gap between the previous match and this one.
        out.append(text, from, pos - from);
        // expand runs right after next, against the match just found.
        out += matcher.expand(replacement);
        ++count;
        if (len > 0) {
            from = pos + len;
        } else if (pos < size) {
            // Copy the whole character at pos, so that the next expansion
            // never splits a multi-byte UTF-8 sequence.
            std::size_t n = 1;
            while (pos + n < size && (static_cast<unsigned char>(text[pos + n]) & 0xC0) == 0x80) ++n;
            // An empty match before a two-byte character such as "é" gives n of 2: both bytes are
            // copied and the search resumes after them.
            out.append(text, pos, n);
            from = pos + n;
        } else {
            return true;  // an empty hit at the very end: nothing is left
        }
    }
}

// Applies one compiled query to each listed path in turn, adding to the totals in report. A path
// that cannot be read or written, or that has matches but is not UTF-8, goes to report.failed, and
// the loop moves on to the next path.
bool replaceInFiles(const Workspace& ws, const std::string& query, const std::string& replacement,
                    const ksmatch::Options& options, const std::vector<std::string>& paths, ReplaceReport& report,
                    std::string& error, const std::function<void(const std::string&)>& onRewritten) {
    error.clear();
    ksmatch::Matcher matcher;
    // A bad query fails before any file is read.
    if (!matcher.compile(query, options, error)) return false;
    // The buffers are reused across files to keep allocations down.
    std::string bytes, text, out, err;
    for (const auto& path : paths) {
        if (!ws.readRawFile(path, bytes, err)) {
            report.failed.push_back(path);
            continue;
        }
        // Text that is not valid UTF-8 is read through the Windows-1252
        // fallback; writing it back would re-encode the whole file.
        const bool utf8 = ksutil::looksLikeUtf8(bytes);
        text = utf8 ? std::move(bytes) : ksutil::toUtf8Lenient(bytes);
        int count = 0;
        // A matcher that gives up ends the whole run; files already rewritten stay rewritten and
        // remain counted in report.
        if (!replaceAllIn(matcher, text, replacement, out, count, error)) return false;
        // A file without matches is neither written nor reported.
        if (count == 0) continue;
        if (!utf8) {
            report.failed.push_back(path);
            continue;
        }
        if (!ws.writeTextFile(path, out, err)) {
            report.failed.push_back(path);
            continue;
        }
        // The report is added to, never reset, so counts already in it carry over.
        report.files += 1;
        report.replacements += count;
        std::string abs;
        // Only files actually written are passed on, as absolute paths, and only when they resolve
        // inside the workspace.
        if (onRewritten && ws.resolveInside(path, abs)) onRewritten(abs);
    }
    return true;
}

}  // namespace ksws
