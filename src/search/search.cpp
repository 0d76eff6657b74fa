// Text search over workspace files and replace in files.
#include "search.h"

#include "door.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <utility>

#include "file_lock.h"
#include "filetype.h"
#include "indexer.h"
#include "proc.h"
#include "util.h"
#include "workspace.h"

// A file searched is judged on the whole of it, as its read and its save judge it.
static_assert(ksws::kSearchMaxFileSize == ksutil::kEncodingJudgeBytes, "one encoding judgement for a file");

namespace ksws {

namespace {

// Why a file with hits that is not UTF-8 is left alone by a replace.
constexpr const char* kReplaceNotUtf8 = "the file is not valid UTF-8; rewriting it would change its encoding";
// Why a file is left with the text someone else gave it during a replace.
constexpr const char* kReplaceChanged = "the file changed while it was being replaced";
constexpr const char* kReplaceNotFound = "file not found";
constexpr const char* kReplaceCannotRead = "could not read the file";
constexpr const char* kReplaceCannotWrite = "could not write the file";

// Why a replace leaves alone a file that search never shows.
std::string replaceTooLarge() {
    return "the file is larger than " + std::to_string(kSearchMaxFileSize >> 20) + " MiB; search leaves it out";
}
std::string replaceNotText() {
    return "the file is not text (a NUL byte among its first " + std::to_string(kSearchSniffBytes) +
           " bytes); search leaves it out";
}

// A worker's file buffer is kept from file to file and from search to
// search up to this size; a buffer grown by a larger file is given back when
// its search ends.
constexpr std::size_t kKeptBufferBytes = 1 << 20;
// The size of that larger buffer: above glibc's largest mapping threshold
// (32 MiB on 64-bit systems), only the pages a file uses become resident.
constexpr std::size_t kBigBufferBytes = (32u << 20) + (1u << 20);
static_assert(kBigBufferBytes > kSearchMaxFileSize, "a big buffer holds any searched file");

// Reads a regular file whole, giving up on anything else (a pipe or a device
// swapped in since the list was made would block or never end), on files
// over the search limit and on files with a NUL among their first bytes.
bool readSearchable(const std::string& path, std::string& out) {
    // Closed on every way out, a failed allocation included.
    ksproc::UniqueFd owned(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!owned) return false;
    const int fd = owned.get();
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kSearchMaxFileSize)
        return false;
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    // A large file gets a buffer above the largest block glibc serves from its
    // heaps: such a block is mapped on its own and unmapped when freed. A
    // smaller block, once freed, would lift glibc's threshold for mapping
    // and stay resident in every search thread's heap.
    if (size > kKeptBufferBytes && out.capacity() < kBigBufferBytes) out.reserve(kBigBufferBytes);
    // Bytes go straight into the buffer. Resizing it fills only what lies
    // beyond the last file's length; one byte more than the size tells a
    // file that grew since fstat.
    out.resize(size + 1);
    std::size_t got = 0;
    bool sniffed = false;
    for (;;) {
        if (got == out.size()) {
            if (got > kSearchMaxFileSize) return false;  // grew while we read it
            out.resize(std::min(2 * got, kSearchMaxFileSize + 1));
        }
        // A large file is sniffed before the rest of it is read.
        std::size_t ask = out.size() - got;
        if (!sniffed && size > (1u << 16)) ask = std::min(ask, kSearchSniffBytes - got);
        ssize_t n = ::read(fd, &out[got], ask);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(n);
        if (!sniffed && (got >= kSearchSniffBytes || n == 0 || got == size)) {
            sniffed = true;
            if (std::memchr(out.data(), 0, std::min(got, kSearchSniffBytes))) return false;
        }
        // A regular file reads short only at its end: the size fstat gave,
        // read in full, needs no further call to confirm it.
        if (n == 0 || (got == size && static_cast<std::size_t>(n) < ask)) break;
    }
    if (got > kSearchMaxFileSize) return false;
    out.resize(got);
    return true;
}

// Checks whether the matcher gave up on the last text (a match or depth
// limit of the regular-expression engine) and takes its message.
bool matcherGaveUp(const ksmatch::Matcher& matcher, std::string& error) {
    if (!matcher.failed()) return false;
    error = matcher.lastError;
    return true;
}

// Searches one text and appends its hits to `hits`, at most `cap` of them.
// False when the matcher gave up (a work limit of the regex engine); the hits
// found before that stay.
bool searchText(const ksmatch::Matcher& matcher, const std::string& text, int cap, std::vector<SearchHit>& hits,
                std::string& error) {
    const std::size_t size = text.size();
    const char* data = text.data();
    const std::size_t first = hits.size();
    int line = 1;
    std::size_t lineStart = 0;
    std::size_t from = 0;
    while (static_cast<int>(hits.size() - first) < cap) {
        ksmatch::Match m;
        if (!matcher.next(text, from, m)) {
            return !matcherGaveUp(matcher, error);
        }
        const std::size_t pos = static_cast<std::size_t>(m.pos);
        const std::size_t len = static_cast<std::size_t>(m.len);
        // Count the line feeds between the current line's start and the hit.
        while (lineStart < pos) {
            const void* lf = std::memchr(data + lineStart, '\n', pos - lineStart);
            if (!lf) break;
            lineStart = static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1;
            ++line;
        }
        std::size_t lineEnd = size;
        if (pos < size) {
            const void* lf = std::memchr(data + pos, '\n', size - pos);
            if (lf) lineEnd = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
        }
        const int column = static_cast<int>(pos - lineStart) + 1;
        std::size_t lead = 0;
        while (lineStart + lead < lineEnd &&
               (data[lineStart + lead] == ' ' || data[lineStart + lead] == '\t' || data[lineStart + lead] == '\r'))
            ++lead;
        std::size_t b = lineStart, e = lineEnd;
        while (b < e && ksutil::isBlank(data[b])) ++b;
        while (e > b && ksutil::isBlank(data[e - 1])) --e;
        SearchHit hit;
        hit.line = line;
        hit.column = column;
        hit.matchColumn = std::max(1, column - static_cast<int>(lead));
        hit.length = static_cast<int>(len);
        hit.text.assign(data + b, std::min(e - b, kSearchHitTextMax));
        hits.push_back(std::move(hit));
        from = len > 0 ? pos + len : pos + 1;  // step past empty hits
        if (from > size) break;
    }
    return true;
}

// A given list of (absolute path, workspace path) pairs.
class PairSource : public SearchSource {
public:
    explicit PairSource(const SearchFileList& files) : files_(files) {}
    std::size_t count() const override { return files_.size(); }
    bool absolutePath(std::size_t i, std::string& out) const override {
        out = files_[i].first;
        return true;
    }
    std::string workspacePath(std::size_t i) const override { return files_[i].second; }

private:
    const SearchFileList& files_;
};

// The index's search list under one request's extension filter, applied by
// the workers as they take the files.
class IndexListSource : public SearchSource {
public:
    IndexListSource(const ksindex::SearchList& list, const std::vector<std::string>& extensions)
        : list_(list), extensions_(extensions) {}
    std::size_t count() const override { return list_.size(); }
    bool absolutePath(std::size_t i, std::string& out) const override {
        const std::string_view name = list_.name(i);
        out.assign(name.data(), name.size());
        if (!Workspace::searchable(out, list_.fileSize(i), extensions_)) return false;
        list_.absPathInto(i, out);
        return true;
    }
    std::string workspacePath(std::size_t i) const override { return std::string(list_.path(i)); }

private:
    const ksindex::SearchList& list_;
    const std::vector<std::string>& extensions_;
};

std::string& workerBuffer() {
    thread_local std::string buffer;
    return buffer;
}

// Gives back a buffer grown by a large file.
void trimWorkerBuffer() {
    std::string& buffer = workerBuffer();
    if (buffer.capacity() > kKeptBufferBytes) std::string().swap(buffer);
}

// Pool threads keep a large buffer from one search to the next, as mapping
// and faulting in fresh pages for each search costs more than the reading;
// they give it back once no search has come for this long.
constexpr auto kPoolIdleTrim = std::chrono::seconds(2);

// Set when the program's search threads are being joined at exit: workers
// take no further file. (A plain atomic, alive through static destruction.)
std::atomic<bool> gPoolClosing{false};

// The threads that help the searches, shared by all of them for the life of
// the program, so repeated searches reuse the same threads (and their heaps).
// Started one by one as tasks wait; joined at exit.
class WorkerPool {
public:
    explicit WorkerPool(unsigned limit) : limit_(limit) { threads_.reserve(limit); }
    ~WorkerPool() {
        gPoolClosing = true;
        {
            std::lock_guard<std::mutex> g(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a task for a pool thread. A task may never run (no thread could
    // be started, or the program ends first): its poster must not wait for it
    // to start.
    void post(std::function<void()> task) {
        std::lock_guard<std::mutex> g(mutex_);
        if (stop_) return;
        if (idle_ <= queue_.size() && threads_.size() < limit_) {
            try {
                threads_.emplace_back([this] { loop(); });
            } catch (const std::system_error&) {
                if (threads_.empty()) return;  // nobody would ever take it
            }
        }
        queue_.push_back(std::move(task));
        wake_.notify_one();
    }

    std::size_t threads() {
        std::lock_guard<std::mutex> g(mutex_);
        return threads_.size();
    }

private:
    void loop() {
        std::unique_lock<std::mutex> g(mutex_);
        for (;;) {
            ++idle_;
            if (!wake_.wait_for(g, kPoolIdleTrim, [this] { return stop_ || !queue_.empty(); })) {
                g.unlock();
                trimWorkerBuffer();
                g.lock();
                wake_.wait(g, [this] { return stop_ || !queue_.empty(); });
            }
            --idle_;
            if (stop_) return;
            std::function<void()> task = std::move(queue_.front());
            queue_.pop_front();
            g.unlock();
            task();
            task = nullptr;
            g.lock();
        }
    }

    const unsigned limit_;
    std::mutex mutex_;                         // guards the fields below
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;  // tasks not yet taken
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;                     // threads waiting for a task
    bool stop_ = false;
};

WorkerPool& workerPool() {
    // The caller of a search is one of its workers, so the pool needs one
    // thread fewer than the largest search.
    static WorkerPool pool(searchWorkerCount(SIZE_MAX, std::thread::hardware_concurrency()) - 1);
    return pool;
}

// One search: files are handed out in order through an atomic index, each
// worker keeps the hits of the files it took in its own slot, and the slots
// are joined in file order at the end.
class SearchRun {
public:
    SearchRun(const SearchSource& files, const ksmatch::Matcher& matcher, int cap)
        : files_(files), matcher_(matcher), cap_(cap) {}

    // Runs the search with `workers` workers: the calling thread and up to
    // workers - 1 pool threads. Returns once no worker is left running; pool
    // tasks that had not started by then never touch this run.
    void run(unsigned workers) {
        slots_.resize(std::max(1u, workers));
        auto gate = std::make_shared<Gate>();
        try {
            for (std::size_t k = 1; k < slots_.size(); ++k) {
                workerPool().post([this, gate, k] {
                    {
                        std::lock_guard<std::mutex> g(gate->mutex);
                        if (gate->closed) return;
                        ++gate->running;
                    }
                    work(slots_[k], true);
                    std::lock_guard<std::mutex> g(gate->mutex);
                    --gate->running;
                    gate->done.notify_all();
                });
            }
        } catch (const std::exception&) {
            // Out of memory for a task: the workers posted so far and this
            // thread do the search.
        }
        work(slots_[0], false);
        std::unique_lock<std::mutex> g(gate->mutex);
        gate->closed = true;
        gate->done.wait(g, [&] { return gate->running == 0; });
    }

    // The first cap hits in file order; error is set when none was found and
    // the engine gave up on some file (the message of the first such file).
    std::vector<SearchHit> result(std::string& error) {
        struct Piece {
            std::uint64_t file;
            std::size_t slot, start, count;
        };
        std::vector<Piece> pieces;
        for (std::size_t k = 0; k < slots_.size(); ++k)
            for (const Segment& s : slots_[k].segments) pieces.push_back({s.file, k, s.start, s.count});
        std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.file < b.file; });
        std::vector<SearchHit> out;
        for (const Piece& p : pieces) {
            for (std::size_t j = 0; j < p.count && static_cast<int>(out.size()) < cap_; ++j)
                out.push_back(std::move(slots_[p.slot].hits[p.start + j]));
        }
        if (out.empty()) {
            const Slot* first = nullptr;
            for (const Slot& s : slots_)
                if (!s.error.empty() && (!first || s.errorFile < first->errorFile)) first = &s;
            if (first) error = first->error;
        }
        return out;
    }

private:
    // Hits of one file: slot.hits[start, start + count).
    struct Segment {
        std::uint64_t file;
        std::size_t start, count;
    };
    struct Slot {
        std::vector<SearchHit> hits;
        std::vector<Segment> segments;  // in file order, as files are handed out in order
        std::string error;              // the engine's message for the first file it gave up on
        std::uint64_t errorFile = 0;
    };
    // Tells the pool tasks of one run whether they may still start.
    struct Gate {
        std::mutex mutex;  // guards running and closed
        std::condition_variable done;
        int running = 0;
        bool closed = false;
    };

    void work(Slot& slot, bool onPoolThread) {
        ksmatch::Matcher matcher(matcher_);  // a matcher keeps its last hit: one per worker
        std::string& bytes = workerBuffer();
        std::string path, converted, err;
        const std::uint64_t n = files_.count();
        while (total_.load(std::memory_order_relaxed) < cap_ && giveUps_.load(std::memory_order_relaxed) < kSearchMaxGiveUps &&
               !gPoolClosing.load(std::memory_order_relaxed)) {
            const std::uint64_t i = next_.fetch_add(1);
            if (i >= n) break;
            const std::size_t before = slot.hits.size();
            // An exception must not leave a worker: the process would end.
            // A file that cannot be held in memory is skipped.
            try {
                if (!files_.absolutePath(i, path) || !readSearchable(path, bytes)) continue;
                const std::string* text = &bytes;
                if (ksutil::judgedWindows1252(bytes)) {
                    converted = ksutil::fromWindows1252(bytes);
                    text = &converted;
                }
                const bool whole = searchText(matcher, *text, cap_, slot.hits, err);
                const std::size_t found = slot.hits.size() - before;
                if (found > 0) {
                    path = files_.workspacePath(i);
                    for (std::size_t j = before; j < slot.hits.size(); ++j) slot.hits[j].path = path;
                    slot.segments.push_back({i, before, found});
                }
                if (!whole) {
                    giveUps_.fetch_add(1);
                    if (slot.error.empty()) {
                        slot.error = err;
                        slot.errorFile = i;
                    }
                }
                total_.fetch_add(static_cast<int>(found));
            } catch (const std::exception&) {
                slot.hits.resize(before);
                bytes = std::string();
                converted = std::string();
            }
        }
        if (!onPoolThread) trimWorkerBuffer();
    }

    const SearchSource& files_;
    const ksmatch::Matcher& matcher_;
    const int cap_;
    std::atomic<std::uint64_t> next_{0};  // the next file to hand out
    std::atomic<int> total_{0};           // hits of all finished files
    std::atomic<int> giveUps_{0};         // files the engine gave up on
    std::vector<Slot> slots_;             // one per worker; each written only by its worker
};

}  // namespace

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

unsigned searchWorkerCount(std::size_t files, unsigned hardware) {
    unsigned h = std::min(std::max(hardware, kSearchMinWorkers), kSearchMaxWorkers);
    std::size_t w = std::min<std::size_t>(h, files);
    return static_cast<unsigned>(std::max<std::size_t>(w, 1));
}

SearchFileList walkSearchableFiles(const Workspace& ws, const std::vector<std::string>& exts) {
    SearchFileList list;
    std::unordered_set<std::string> seen;
    std::vector<std::string> stack;
    for (const auto& root : ws.config.roots) stack.push_back(ksutil::canonical(root.path));
    while (!stack.empty()) {
        std::string folder = std::move(stack.back());
        stack.pop_back();
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) continue;
        while (struct dirent* ent = ::readdir(dir)) {
            const char* n = ent->d_name;
            if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
            std::string name = n;
            std::string full = folder == "/" ? "/" + name : folder + "/" + name;
            struct stat st;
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
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    return list;
}

std::vector<SearchHit> Workspace::searchInFiles(const std::string& query, const ksmatch::Options& options,
                                                const SearchScope& scope, std::string& error) const {
    // The pattern first: a search that cannot run does not walk the folders.
    ksmatch::Matcher matcher;
    if (!matcher.compile(query, options, error)) return {};
    SearchFileList files = walkSearchableFiles(*this, normaliseExtensions(scope.extensions));
    return searchSource(PairSource(files), matcher, scope.maxResults, error);
}

std::vector<SearchHit> Workspace::searchFileList(const SearchFileList& files, const std::string& query,
                                                 const ksmatch::Options& options, int maxResults,
                                                 std::string& error) {
    ksmatch::Matcher matcher;
    if (!matcher.compile(query, options, error)) return {};
    return searchSource(PairSource(files), matcher, maxResults, error);
}

std::size_t searchPoolThreads() { return workerPool().threads(); }

std::vector<SearchHit> searchIndexList(const ksindex::SearchList& list, const std::vector<std::string>& extensions,
                                       const ksmatch::Matcher& matcher, int maxResults, std::string& error) {
    return searchSource(IndexListSource(list, extensions), matcher, maxResults, error);
}

std::vector<SearchHit> searchSource(const SearchSource& files, const ksmatch::Matcher& matcher, int maxResults,
                                    std::string& error) {
    error.clear();
    SearchRun run(files, matcher, maxResults < 1 ? kSearchDefaultMaxResults : maxResults);
    run.run(searchWorkerCount(files.count(), std::thread::hardware_concurrency()));
    return run.result(error);
}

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
            if (count > 0) out.append(text, from, std::string::npos);
            return true;
        }
        const std::size_t pos = static_cast<std::size_t>(m.pos);
        const std::size_t len = static_cast<std::size_t>(m.len);
        out.append(text, from, pos - from);
        out += matcher.expand(replacement);
        ++count;
        if (len > 0) {
            from = pos + len;
        } else if (pos < size) {
            // Copy the whole character at pos, so that the next expansion
            // never splits a multi-byte UTF-8 sequence.
            std::size_t n = 1;
            while (pos + n < size && (static_cast<unsigned char>(text[pos + n]) & 0xC0) == 0x80) ++n;
            out.append(text, pos, n);
            from = pos + n;
        } else {
            return true;  // an empty hit at the very end: nothing is left
        }
    }
}

bool replaceInFiles(const Workspace& ws, const std::string& query, const std::string& replacement,
                    const ksmatch::Options& options, const std::vector<std::string>& paths, ReplaceReport& report,
                    std::string& error, const std::function<void(const std::string&)>& onRewritten) {
    error.clear();
    ksmatch::Matcher matcher;
    if (!matcher.compile(query, options, error)) return false;
    replaceInFiles(ws, matcher, replacement, paths, report, onRewritten);
    return true;
}

namespace {

// Reads the regular file at `abs` whole for a replace; `st` receives what
// the file was once read (for the check before the write). "" on success,
// otherwise the reason for the reply.
std::string readForReplace(const std::string& abs, std::string& bytes, struct stat& st) {
    const auto cannotRead = [&abs](int err) { return writeFailureText(kReplaceCannotRead, err, abs); };
    struct stat at;
    if (::stat(abs.c_str(), &at) != 0)
        return errno == ENOENT || errno == ENOTDIR ? std::string(kReplaceNotFound) : cannotRead(errno);
    // A pipe would block, a device never end, a folder is no text: what
    // stands there is named.
    if (!S_ISREG(at.st_mode)) return cannotRead(EINVAL);
    ksproc::UniqueFd fd(::open(abs.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return errno == ENOENT ? std::string(kReplaceNotFound) : cannotRead(errno);
    struct stat before;
    if (::fstat(fd.get(), &before) != 0) return cannotRead(errno);
    if (!S_ISREG(before.st_mode)) return cannotRead(EINVAL);
    // What search never shows is never rewritten: a text too large to be
    // searched, and a file that is not text at all (a NUL byte early on,
    // as in UTF-16 or any binary format), whose bytes a replace would break.
    if (static_cast<std::uint64_t>(before.st_size) > kSearchMaxFileSize) return replaceTooLarge();
    try {
        bytes.clear();
        bytes.resize(static_cast<std::size_t>(before.st_size));
        std::size_t used = 0;
        for (;;) {
            if (used == bytes.size()) bytes.resize(bytes.size() + 65536);
            ssize_t n = ::read(fd.get(), &bytes[used], bytes.size() - used);
            if (n < 0) {
                if (errno == EINTR) continue;
                return cannotRead(errno);
            }
            if (n == 0) break;
            used += static_cast<std::size_t>(n);
            if (used > kSearchMaxFileSize) return replaceTooLarge();  // grew while it was read
        }
        bytes.resize(used);
    } catch (const std::bad_alloc&) {
        return cannotRead(ENOMEM);  // larger than memory allows
    }
    if (::fstat(fd.get(), &st) != 0) return cannotRead(errno);
    // Written to while it was read: the text may be half old, half new.
    if (!sameFileState(before, st)) return kReplaceChanged;
    if (std::memchr(bytes.data(), 0, std::min(bytes.size(), kSearchSniffBytes))) return replaceNotText();
    return std::string();
}

}  // namespace

void replaceInFiles(const Workspace& ws, const ksmatch::Matcher& matcher, const std::string& replacement,
                    const std::vector<std::string>& paths, ReplaceReport& report,
                    const std::function<void(const std::string&)>& onRewritten) {
    // Nested roots, "." and ".." segments, links and repeats name one file
    // under several paths; replacing twice would expand the replacement
    // again. Files are told apart by device and inode, all taken before the
    // first write: a save that renames a new file into place changes the
    // inode of the file it saves.
    std::vector<bool> repeated(paths.size(), false);
    std::set<std::pair<dev_t, ino_t>> files;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::string abs;
        struct stat st;
        if (ws.resolveInside(paths[i], abs) && ::stat(abs.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            repeated[i] = !files.insert({st.st_dev, st.st_ino}).second;
    }
    auto fail = [&report](const std::string& path, const std::string& reason) {
        report.failed.push_back(path);
        report.reasons.push_back(reason);
    };
    std::string bytes, text, out, err;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (repeated[i]) continue;
        const std::string& path = paths[i];
        std::string abs;
        if (!ws.resolveInside(path, abs, err)) {
            fail(path, err);
            continue;
        }
        int count = 0;
        {
            // Never between a task merge's check of the user's files and its write.
            const kscheckout::DoorPass pass({abs});
            if (!pass.allowed()) {
                fail(path, pass.refusal());
                continue;
            }
            // Read, compute and write under the file's lock: no save,
            // rename or other replace of it by this program comes between.
            const FileLock lock(abs);
            struct stat seen;
            err = readForReplace(abs, bytes, seen);
            if (!err.empty()) {
                fail(path, err);
                continue;
            }
            // Text that is not valid UTF-8 is read through the Windows-1252
            // fallback; writing it back would re-encode the whole file.
            const bool utf8 = !ksutil::judgedWindows1252(bytes);
            text = utf8 ? std::move(bytes) : ksutil::fromWindows1252(bytes);
            if (!replaceAllIn(matcher, text, replacement, out, count, err)) {
                fail(path, err);
                continue;
            }
            if (count == 0) continue;
            if (!utf8) {
                fail(path, kReplaceNotUtf8);
                continue;
            }
            // Written only over the text that was read: a change from
            // outside the program since then is kept.
            int e = 0;
            if (!writeFileAtomic(abs, out, false, &e, &seen)) {
                fail(path, e == ESTALE ? std::string(kReplaceChanged) : writeFailureText(kReplaceCannotWrite, e, abs));
                continue;
            }
        }
        report.files += 1;
        report.replacements += count;
        report.changed.push_back(path);
        if (onRewritten) onRewritten(abs);
    }
}

}  // namespace ksws
