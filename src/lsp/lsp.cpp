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

constexpr char kSeparator[] = "\r\n\r\n";
constexpr size_t kSeparatorSize = 4;
// A buffer that held one huge message gives its memory back once it is
// mostly empty again.
constexpr size_t kShrinkAbove = 1 << 20;

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Finds "content-length:" (any case) in text[begin, end) and reads the
// decimal number after it: blanks skipped, digits up to the first other
// character, no digits = 0. A number too large for size_t saturates: such a
// message never completes, and the buffer only ever holds what arrived.
bool parseLength(const std::string& text, size_t begin, size_t end, size_t& length) {
    static const char kName[] = "content-length:";
    const size_t nameSize = sizeof kName - 1;
    for (size_t i = begin; i + nameSize <= end; ++i) {
        size_t k = 0;
        while (k < nameSize && lowerAscii(text[i + k]) == kName[k]) ++k;
        if (k < nameSize) continue;
        size_t p = i + nameSize;
        while (p < end && (text[p] == ' ' || text[p] == '\t')) ++p;
        size_t value = 0;
        for (; p < end && text[p] >= '0' && text[p] <= '9'; ++p) {
            const size_t digit = size_t(text[p] - '0');
            value = value > (SIZE_MAX - digit) / 10 ? SIZE_MAX : value * 10 + digit;
        }
        length = value;
        return true;
    }
    return false;
}

}  // namespace

void FrameReader::feed(const char* data, size_t size, const std::function<void(std::string)>& onBody) {
    feed(data, size, onBody, [](const std::string&, bool) {});
}

void FrameReader::feed(const char* data, size_t size, const std::function<void(std::string)>& onBody,
                       const std::function<void(const std::string&, bool)>& onProblem) {
    if (failed_) return;
    if (skipLeft_ > 0) {
        // The rest of a message over the cap: dropped as it arrives.
        const size_t n = size < skipLeft_ ? size : skipLeft_;
        skipLeft_ -= n;
        dropped_ += n;
        data += n;
        size -= n;
        if (skipLeft_ > 0) return;
        dropped_ = 0;
    }
    pending_.append(data, size);
    size_t start = 0;  // bytes at the front already taken out
    for (;;) {
        if (!haveHeader_) {
            const size_t from = scanned_ >= start + kSeparatorSize - 1 ? scanned_ - (kSeparatorSize - 1) : start;
            const size_t sep = pending_.find(kSeparator, from, kSeparatorSize);
            if (sep == std::string::npos) {
                scanned_ = pending_.size();
                if (pending_.size() - start > kMaxHeaderBytes) {
                    // No way to find the next message: the stream is given up.
                    failed_ = true;
                    std::string().swap(pending_);
                    onProblem("a message header longer than " + std::to_string(kMaxHeaderBytes) +
                                  " bytes without an end",
                              true);
                    return;
                }
                break;
            }
            size_t length = 0;
            if (!parseLength(pending_, start, sep, length)) {
                // No length: the block is dropped and what follows is a new header.
                start = sep + kSeparatorSize;
                scanned_ = start;
                continue;
            }
            haveHeader_ = true;
            bodyStart_ = sep + kSeparatorSize;
            length_ = length;
            if (length_ > kMaxMessageBytes) {
                onProblem("dropped a message of " + std::to_string(length_) + " bytes (over the limit of " +
                              std::to_string(kMaxMessageBytes) + " bytes)",
                          false);
                haveHeader_ = false;
                const size_t have = pending_.size() - bodyStart_;
                if (have >= length_) {
                    start = scanned_ = bodyStart_ + length_;
                    continue;
                }
                skipLeft_ = length_ - have;
                dropped_ = pending_.size() - start;
                start = scanned_ = pending_.size();
                break;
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

bool Server::send(const std::string& body) {
    if (!running) return false;
    return child_.write(frameMessage(body));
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

bool Manager::send(const std::string& id, const std::string& body) {
    std::shared_ptr<Server> server;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = servers.find(id);
        if (it == servers.end()) return false;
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
