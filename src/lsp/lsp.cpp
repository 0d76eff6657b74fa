// Language-server processes: message framing, one child per server with its
// three threads, and the manager that holds them by id.
#include "lsp.h"

#include "events.h"
#include "fdlimit.h"
#include "util.h"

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
// How much of a dropped header block the log shows.
constexpr size_t kShownHeader = 120;

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The header block as a log shows it: line ends written out, cut short.
std::string shownHeader(const std::string& text, size_t begin, size_t end) {
    while (end > begin && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;  // the last line's end
    std::string out;
    for (size_t i = begin; i < end && out.size() < kShownHeader; ++i) {
        if (text[i] == '\r')
            out += "\\r";
        else if (text[i] == '\n')
            out += "\\n";
        else
            out += text[i];
    }
    if (end - begin > kShownHeader) out += "...";
    return out;
}

// The value of the first "Content-Length" line (any case) among the header
// lines in text[begin, end), blanks around it trimmed; false when there is
// no such line.
bool lengthField(const std::string& text, size_t begin, size_t end, std::string& value) {
    static const char kName[] = "content-length";
    const size_t nameSize = sizeof kName - 1;
    for (size_t line = begin; line < end;) {
        size_t next = text.find('\n', line);
        if (next == std::string::npos || next > end) next = end;
        size_t lineEnd = next;
        if (lineEnd > line && text[lineEnd - 1] == '\r') --lineEnd;
        size_t p = line;
        size_t k = 0;
        while (k < nameSize && p < lineEnd && lowerAscii(text[p]) == kName[k]) ++p, ++k;
        while (k == nameSize && p < lineEnd && isBlank(text[p])) ++p;
        if (k == nameSize && p < lineEnd && text[p] == ':') {
            ++p;
            while (p < lineEnd && isBlank(text[p])) ++p;
            while (lineEnd > p && isBlank(text[lineEnd - 1])) --lineEnd;
            value.assign(text, p, lineEnd - p);
            return true;
        }
        line = next + 1;
    }
    return false;
}

// A length made only of decimal digits; one too large for size_t saturates
// (and is over any cap). False for anything else: empty, a sign, letters.
bool parseLength(const std::string& value, size_t& length) {
    if (value.empty()) return false;
    size_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return false;
        const size_t digit = size_t(c - '0');
        n = n > (SIZE_MAX - digit) / 10 ? SIZE_MAX : n * 10 + digit;
    }
    length = n;
    return true;
}

}  // namespace

void FrameReader::feed(const char* data, size_t size, const std::function<void(std::string)>& onBody) {
    feed(data, size, onBody, [](const std::string&, bool) {});
}

void FrameReader::feed(const char* data, size_t size, const std::function<void(std::string)>& onBody,
                       const std::function<void(const std::string&, bool)>& onProblem) {
    if (failed_) return;
    pending_.append(data, size);
    size_t start = 0;  // bytes at the front already taken out
    auto giveUp = [&](const std::string& why) {
        failed_ = true;
        haveHeader_ = false;
        std::string().swap(pending_);
        scanned_ = 0;
        onProblem(why, true);
    };
    for (;;) {
        if (!haveHeader_) {
            // The header block ends at the first empty line; lines end in
            // CR LF or in LF alone.
            size_t line = scanned_ > start ? scanned_ : start;
            size_t bodyStart = std::string::npos;
            for (size_t nl; (nl = pending_.find('\n', line)) != std::string::npos; line = nl + 1) {
                const size_t end = nl > line && pending_[nl - 1] == '\r' ? nl - 1 : nl;
                if (end == line) {
                    bodyStart = nl + 1;
                    break;
                }
            }
            if (bodyStart == std::string::npos) {
                scanned_ = line;
                if (pending_.size() - start > kMaxHeaderBytes) {
                    // No way to find the next message: the stream is given up.
                    giveUp("a message header longer than " + std::to_string(kMaxHeaderBytes) +
                           " bytes without an end");
                    return;
                }
                break;
            }
            const size_t headerEnd = line;  // where the empty line begins
            std::string value;
            size_t length = 0;
            if (headerEnd == start) {
                // A stray line end between messages: nothing to drop.
            } else if (!lengthField(pending_, start, headerEnd, value) || !parseLength(value, length)) {
                // Without a length the body cannot be found; what follows
                // the block is read as the next header.
                onProblem("dropped a message header without a usable Content-Length: " +
                              shownHeader(pending_, start, headerEnd),
                          false);
            } else if (length > kMaxMessageBytes) {
                // Skipping it would mean reading blind for as long as it
                // says: the server is stopped instead.
                giveUp("a message of " + (value.size() > 30 ? value.substr(0, 30) + "..." : value) +
                       " bytes announced, over the limit of " + std::to_string(kMaxMessageBytes) + " bytes");
                return;
            } else {
                haveHeader_ = true;
                bodyStart_ = bodyStart;
                length_ = length;
            }
            if (!haveHeader_) {
                start = scanned_ = bodyStart;
                continue;
            }
        }
        if (pending_.size() - bodyStart_ < length_) break;
        onBody(pending_.substr(bodyStart_, length_));
        start = bodyStart_ + length_;
        haveHeader_ = false;
        scanned_ = start;
    }
    if (start > 0) {
        pending_.erase(0, start);
        scanned_ = scanned_ >= start ? scanned_ - start : 0;
        if (haveHeader_) bodyStart_ -= start;
        if (pending_.capacity() > kShrinkAbove && pending_.size() < pending_.capacity() / 4) pending_.shrink_to_fit();
    }
}

// ---- processes ---------------------------------------------------------

namespace {

const char kStartError[] = "could not start the language server: ";
constexpr ksproc::StopPeriods kStopPeriods{0, kStopGraceMs, kKillWaitMs};

}  // namespace

Server::~Server() { stop(); }

bool Server::start(const std::string& commandLine, const std::string& cwd,
                   std::function<void(const std::string&)> messageCallback, std::function<void(int)> exitCallback,
                   std::string& error) {
    onMessage = std::move(messageCallback);
    onExit = std::move(exitCallback);
    frames_ = FrameReader();
    ksproc::PipedChild::Handlers handlers;
    handlers.onOut = [this](const char* data, size_t size) { onOutput(data, size); };
    handlers.onErr = [this](const char* data, size_t size) { onErrorOutput(data, size); };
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
            if (onMessage) onMessage(body);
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
    auto onMessageBody = [id, emit](const std::string& body) {
        if (!emit) return;
        emit(lspMessageEvent(id, ksutil::validUtf8(body)));
    };
    auto onChildExit = [id, emit](int code) {
        if (!emit) return;
        emit(lspExitEvent(id, code));
    };
    auto server = std::make_shared<Server>();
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
    for (auto& entry : taken) entry.second->stop();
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
