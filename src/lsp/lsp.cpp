// Language-server processes: message framing, one child per server with its
// three threads, and the manager that holds them by id.
#include "lsp.h"

#include "events.h"
#include "fdlimit.h"
#include "util.h"

#include <algorithm>
#include <csignal>
#include <cstdint>

namespace kslsp {

// ---- framing -----------------------------------------------------------

std::string frameMessage(const std::string& body) {
    std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    frame += body;
    return frame;
}

namespace {

// A buffer that held one huge message gives its memory back once it is
// mostly empty again.
constexpr size_t kShrinkAbove = 1 << 20;
// A body this long is handed over in the buffer that gathered it; shorter
// ones are copied out, which costs less than moving what follows them.
constexpr size_t kHandOverAbove = kReadChunk;
// How much of a dropped header block or message the log shows.
constexpr size_t kShown = 120;
// The header name, lower case; a search for the next frame looks for it.
constexpr char kName[] = "content-length";
constexpr size_t kNameSize = sizeof kName - 1;

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Bytes as a log shows them: line ends written out, cut short.
std::string shown(const std::string& text, size_t begin, size_t end) {
    while (end > begin && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;  // the last line's end
    std::string out;
    for (size_t i = begin; i < end && out.size() < kShown; ++i) {
        if (text[i] == '\r')
            out += "\\r";
        else if (text[i] == '\n')
            out += "\\n";
        else
            out += text[i];
    }
    if (end - begin > kShown) out += "...";
    return out;
}

bool nameAt(const std::string& text, size_t at) {
    if (text.size() - at < kNameSize) return false;
    for (size_t k = 0; k < kNameSize; ++k)
        if (lowerAscii(text[at + k]) != kName[k]) return false;
    return true;
}

// The first place at or after `from` where the name begins, in any case.
size_t findName(const std::string& text, size_t from) {
    for (size_t i = from; i + kNameSize <= text.size(); ++i)
        if (lowerAscii(text[i]) == 'c' && nameAt(text, i)) return i;
    return std::string::npos;
}

// A "Content-Length:" line of a header block (blanks allowed around the
// colon) and what it says.
struct LengthLine {
    size_t at = std::string::npos;  // where its name begins; npos: the block has none
    bool usable = false;            // its value is only decimal digits, blanks around them
    size_t length = 0;              // the value; one too large for size_t saturates (over any cap)
    std::string digits;
};

// Reads the length line beginning at `at`, when that is one. Every header
// line ends in LF, so reading stops there at the latest; the value is read
// no further than its first byte that is neither digit nor blank.
bool readLengthLine(const std::string& text, size_t at, LengthLine& out) {
    if (!nameAt(text, at)) return false;
    size_t p = at + kNameSize;
    while (isBlank(text[p])) ++p;
    if (text[p] != ':') return false;
    ++p;
    while (isBlank(text[p])) ++p;
    const size_t digits = p;
    size_t n = 0;
    for (; text[p] >= '0' && text[p] <= '9'; ++p) {
        const size_t digit = size_t(text[p] - '0');
        n = n > (SIZE_MAX - digit) / 10 ? SIZE_MAX : n * 10 + digit;
    }
    out.at = at;
    out.digits.assign(text, digits, p - digits);
    while (isBlank(text[p])) ++p;
    const bool lineEnds = text[p] == '\n' || (text[p] == '\r' && text[p + 1] == '\n');
    out.usable = !out.digits.empty() && lineEnds;
    out.length = n;
    return true;
}

// The first length line among the lines of the block [begin, end), which
// ends in LF; with firstOnly, only the block's first line is looked at.
LengthLine lengthLine(const std::string& text, size_t begin, size_t end, bool firstOnly) {
    LengthLine line;
    for (size_t at = begin; at < end;) {
        if (readLengthLine(text, at, line) || firstOnly) break;
        at = text.find('\n', at) + 1;
    }
    return line;
}

}  // namespace

void FrameReader::feed(const char* data, size_t size, const std::function<void(std::string)>& onBody) {
    feed(data, size, onBody, [](const std::string&, bool) {});
}

void FrameReader::searchFrom(size_t from) {
    mode_ = Mode::Search;
    start_ = from;
    found_ = false;
}

void FrameReader::feed(const char* data, size_t size, const std::function<void(std::string)>& onBody,
                       const std::function<void(const std::string&, bool)>& onProblem) {
    if (failed_) return;
    pending_.append(data, size);
    for (;;) {
        if (mode_ == Mode::Search) {
            const size_t at = findName(pending_, start_);
            if (at == std::string::npos) {
                // Only a name cut off at the end may still begin here.
                if (pending_.size() >= kNameSize) start_ = std::max(start_, pending_.size() - (kNameSize - 1));
                break;
            }
            mode_ = Mode::Header;
            found_ = true;
            start_ = at;
            // What the last header's scan learnt about the lines after `at` still holds.
            lineStart_ = std::max(lineStart_, at);
            lfFrom_ = std::max(lfFrom_, at);
        }
        if (mode_ == Mode::Header) {
            // The block ends at the first empty line.
            size_t bodyStart = std::string::npos;
            for (size_t nl; (nl = pending_.find('\n', lfFrom_)) != std::string::npos;) {
                const size_t end = nl > lineStart_ && pending_[nl - 1] == '\r' ? nl - 1 : nl;
                if (end == lineStart_) {
                    bodyStart = nl + 1;
                    break;
                }
                lineStart_ = lfFrom_ = nl + 1;
            }
            if (bodyStart == std::string::npos) lfFrom_ = pending_.size();
            // Judged the same however the bytes arrive: an empty line that
            // begins within the limit has fully arrived once one more byte has.
            const bool overLimit = bodyStart == std::string::npos
                                       ? pending_.size() - start_ > kMaxHeaderBytes + 1
                                       : lineStart_ - start_ > kMaxHeaderBytes;
            if (overLimit) {
                onProblem("dropped a message header longer than " + std::to_string(kMaxHeaderBytes) +
                              " bytes without an end",
                          false);
                searchFrom(start_ + 1);
                continue;
            }
            if (bodyStart == std::string::npos) break;
            const size_t headerEnd = lineStart_;  // where the empty line begins
            if (headerEnd == start_) {
                // A stray line end between messages: nothing to drop.
                start_ = lineStart_ = lfFrom_ = bodyStart;
                found_ = false;
                continue;
            }
            const LengthLine line = lengthLine(pending_, start_, headerEnd, found_);
            if (!line.usable) {
                onProblem("dropped a message header without a usable Content-Length: " +
                              shown(pending_, start_, headerEnd),
                          false);
                // The next frame may begin anywhere after this block's own length, its line included.
                searchFrom((line.at == std::string::npos ? start_ : line.at) + 1);
                continue;
            }
            if (line.length > kMaxMessageBytes) {
                // Skipping it would mean reading blind for as long as it
                // says: the stream is given up and the server stopped.
                failed_ = true;
                std::string().swap(pending_);
                onProblem("a message of " + (line.digits.size() > 30 ? line.digits.substr(0, 30) + "..." : line.digits) +
                              " bytes announced, over the limit of " + std::to_string(kMaxMessageBytes) + " bytes",
                          true);
                return;
            }
            mode_ = Mode::Body;
            start_ = bodyStart;
            length_ = line.length;
            checked_ = 0;
            check_.reset();
            // A big body is made to begin the buffer, so that once whole it
            // is handed over as it is, without a copy.
            if (length_ >= kHandOverAbove) dropHandled();
        }
        // The body: checked as it arrives, handed over once whole.
        const size_t have = std::min(pending_.size() - start_, length_);
        bool json = check_.feed(pending_.data() + start_ + checked_, have - checked_);
        checked_ = have;
        if (json && have < length_) break;
        if (json && check_.complete()) {
            mode_ = Mode::Header;
            found_ = false;
            if (start_ == 0 && length_ >= kHandOverAbove) {
                // The buffer becomes the body; what came after it (at most
                // one read) stays.
                std::string body(pending_, length_);
                body.swap(pending_);
                body.resize(length_);
                start_ = lineStart_ = lfFrom_ = 0;
                onBody(std::move(body));
                continue;
            }
            onBody(pending_.substr(start_, length_));
            start_ = lineStart_ = lfFrom_ = start_ + length_;
            continue;
        }
        // A length that does not fit the message (counted in characters,
        // say): the next frame may begin inside what the length took.
        onProblem("dropped a message that is not JSON (Content-Length: " + std::to_string(length_) +
                      "): " + shown(pending_, start_, start_ + have),
                  false);
        searchFrom(start_);
    }
    dropHandled();
}

void FrameReader::dropHandled() {
    if (start_ == 0) return;
    // What lies before start_ is done with, whatever the mode.
    pending_.erase(0, start_);
    lineStart_ = lineStart_ > start_ ? lineStart_ - start_ : 0;
    lfFrom_ = lfFrom_ > start_ ? lfFrom_ - start_ : 0;
    start_ = 0;
    if (pending_.capacity() > kShrinkAbove && pending_.size() < pending_.capacity() / 4) pending_.shrink_to_fit();
}

// ---- processes ---------------------------------------------------------

namespace {

const char kStartError[] = "could not start the language server: ";
constexpr ksproc::StopPeriods kStopPeriods{0, kStopGraceMs, kKillWaitMs};

}  // namespace

Server::~Server() { stop(); }

bool Server::start(const std::string& commandLine, const std::string& cwd,
                   std::function<void(std::string)> messageCallback, std::function<void(int)> exitCallback,
                   std::string& error) {
    onMessage = std::move(messageCallback);
    onExit = std::move(exitCallback);
    frames_ = FrameReader();
    ksproc::PipedChild::Handlers handlers;
    handlers.onOut = [this](const char* data, size_t size) { onOutput(data, size); };
    handlers.onErr = [this](const char* data, size_t size) { onErrorOutput(data, size); };
    handlers.room = room;
    handlers.onExit = [this](int code) {
        pid = -1;
        if (running.exchange(false) && onExit) onExit(code);
    };
    // A server holds its pipes for as long as it runs: refused while they
    // would take what the program's server, window and files need.
    ksproc::DescriptorClaim room;
    if (!room) {
        error = std::string(kStartError) + ksproc::kTooManyOpenFiles;
        return false;
    }
    running = true;
    std::string spawnError;
    // exec: the shell becomes the server, so the pid and the group are its own.
    if (!child_.start("exec " + commandLine, cwd, {}, true, kStopPeriods, std::move(handlers), spawnError)) {
        running = false;
        error = kStartError + spawnError;
        return false;
    }
    pid = child_.pid();
    return true;
}

ksproc::InputResult Server::send(const std::string& body) {
    if (!running) return ksproc::InputResult::Closed;
    return child_.send(frameMessage(body));
}

void Server::stop() {
    running = false;
    child_.stop();
    pid = -1;
}

std::string Server::recentLog() {
    std::lock_guard<std::mutex> lock(logMutex);
    return log.size() <= kRecentLog ? log : log.substr(log.size() - kRecentLog);
}

void Server::appendLog(const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex);
    log += text;
    if (log.size() > kLogCap) log.erase(0, log.size() - kLogCap);
}

void Server::onOutput(const char* data, size_t size) {
    if (size == 0) return;
    frames_.feed(
        data, size,
        [this](std::string body) {
            if (onMessage) onMessage(std::move(body));
        },
        [this](const std::string& problem, bool fatal) {
            appendLog("[kestrova] " + problem + (fatal ? "; the server is stopped\n" : "\n"));
            // Nothing more can be read from it: it ends (the waiter reports the exit).
            if (fatal) child_.signalGroup(SIGKILL);
        });
}

void Server::onErrorOutput(const char* data, size_t size) {
    if (size > 0) appendLog(std::string(data, size));
}

// ---- manager -----------------------------------------------------------

Manager::~Manager() { stopAll(); }

bool Manager::ensure(const std::string& id, const std::string& cwd, const std::string& customCommand,
                     std::string& error) {
    // An ended server this call replaces is released only after the lock:
    // its stop joins threads.
    std::shared_ptr<Server> replaced;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = servers.find(id);
    if (it != servers.end() && it->second->running) return true;

    std::string commandLine = customCommand;
    if (commandLine.empty()) {
        const ServerSpec* spec = findServer(id);
        if (!spec) {
            error = "unknown language server: " + id;
            return false;
        }
        std::string programPath;
        if (!resolve(*spec, commandLine, programPath)) {
            error = spec->name + " is not installed";
            return false;
        }
    }

    const std::function<void(const ksjson::Json&)> emit = onEvent;
    auto onMessageBody = [id, emit](std::string body) {
        if (!emit) return;
        emit(lspMessageEvent(id, ksutil::validUtf8(std::move(body))));
    };
    auto onChildExit = [id, emit](int code) {
        if (!emit) return;
        emit(lspExitEvent(id, code));
    };
    auto server = std::make_shared<Server>();
    server->room = room;
    if (!server->start(commandLine, cwd, onMessageBody, onChildExit, error)) return false;
    if (it != servers.end()) {
        replaced = std::move(it->second);
        it->second = std::move(server);
    } else {
        servers.emplace(id, std::move(server));
    }
    return true;
}

ksproc::InputResult Manager::send(const std::string& id, const std::string& body) {
    std::shared_ptr<Server> server;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = servers.find(id);
        if (it == servers.end()) return ksproc::InputResult::Closed;
        server = it->second;
    }
    return server->send(body);
}

void Manager::stop(const std::string& id) {
    std::shared_ptr<Server> server;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = servers.find(id);
        if (it == servers.end()) return;
        server = std::move(it->second);
        servers.erase(it);
    }
    server->stop();
}

void Manager::stopAll() {
    std::map<std::string, std::shared_ptr<Server>> taken;
    {
        std::lock_guard<std::mutex> lock(mutex);
        taken.swap(servers);
    }
    // Side by side: each may take its whole grace before it is killed.
    std::vector<std::function<void()>> stops;
    for (auto& entry : taken) stops.push_back([server = entry.second] { server->stop(); });
    ksproc::sideBySide(stops);
}

bool Manager::running(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = servers.find(id);
    return it != servers.end() && it->second->running;
}

std::string Manager::log(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = servers.find(id);
    return it == servers.end() ? std::string() : it->second->recentLog();
}

}  // namespace kslsp
