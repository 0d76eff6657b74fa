// Language-server processes: message framing, one child per server with its
// three threads, and the manager that holds them by id.
#include "lsp.h"

#include "util.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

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
    pending_.append(data, size);
    size_t start = 0;  // bytes at the front already taken out
    for (;;) {
        if (!haveHeader_) {
            const size_t from = scanned_ >= start + kSeparatorSize - 1 ? scanned_ - (kSeparatorSize - 1) : start;
            const size_t sep = pending_.find(kSeparator, from, kSeparatorSize);
            if (sep == std::string::npos) {
                scanned_ = pending_.size();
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

// Reads what fd has; 0 at end of file, on an error, or once wake turns
// readable (a stop has begun).
ssize_t readUnlessWoken(int fd, int wake, char* buf, size_t size) {
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        const int r = ::poll(fds, wake >= 0 ? 2 : 1, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        if (wake >= 0 && (fds[1].revents & POLLIN)) return 0;
        if (fds[0].revents == 0) continue;
        const ssize_t n = ::read(fd, buf, size);
        if (n > 0) return n;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return 0;
    }
}

// Blocks SIGPIPE on this thread for a write to a pipe whose reader may be
// gone, and swallows the SIGPIPE that write raised; the write then fails
// with EPIPE instead of ending the process.
class PipeSignalGuard {
public:
    PipeSignalGuard() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    ~PipeSignalGuard() {
        if (!wasPending_) {
            sigset_t pending;
            sigemptyset(&pending);
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                timespec zero{0, 0};
                while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    PipeSignalGuard(const PipeSignalGuard&) = delete;
    PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

private:
    sigset_t set_;
    sigset_t old_;
    bool wasPending_ = false;
};

// Writes everything to the non-blocking fd, waiting for room; false on a
// write error or once wake turns readable. (ksproc::writeAll waits for room
// without a bound, which would let a server that stops reading hold up stop.)
bool writeUnlessWoken(int fd, int wake, const char* data, size_t size) {
    PipeSignalGuard guard;
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, wake >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return false;
            if (wake >= 0 && (fds[1].revents & POLLIN)) return false;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

Server::~Server() { stop(); }

bool Server::start(const std::string& commandLine, const std::string& cwd,
                   std::function<void(const std::string&)> messageCallback, std::function<void(int)> exitCallback,
                   std::string& error) {
    onMessage = std::move(messageCallback);
    onExit = std::move(exitCallback);
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        error = std::string(kStartError) + std::strerror(errno);
        return false;
    }
    wakeFd_.reset(wake);
    ksproc::Child child;
    std::string spawnError;
    // exec: the shell becomes the server, so the pid and the group are its own.
    if (!ksproc::spawnPiped("exec " + commandLine, cwd, {}, true, child, spawnError)) {
        error = kStartError + spawnError;
        return false;
    }
    inFd = std::move(child.stdinFd);
    outFd = std::move(child.stdoutFd);
    errFd = std::move(child.stderrFd);
    ::fcntl(inFd.get(), F_SETFL, ::fcntl(inFd.get(), F_GETFL) | O_NONBLOCK);
    watch_.open(child.pid);  // before the waiter can reap it
    pid = child.pid;
    running = true;
    try {
        reader = std::thread(&Server::readLoop, this);
        errReader = std::thread(&Server::errorLoop, this);
        waiter = std::thread(&Server::waitLoop, this);
    } catch (const std::system_error& e) {
        stop();
        const int p = pid.exchange(-1);
        if (p > 0) ksproc::reap(p);
        error = kStartError + std::string(e.what());
        return false;
    }
    return true;
}

bool Server::send(const std::string& body) {
    if (!running) return false;
    const std::string frame = frameMessage(body);
    std::lock_guard<std::mutex> lock(sendMutex);
    if (!running || !inFd) return false;
    return writeUnlessWoken(inFd.get(), wakeFd_.get(), frame.data(), frame.size());
}

void Server::stop() {
    std::lock_guard<std::mutex> once(stopMutex_);
    running = false;
    if (wakeFd_) {
        const uint64_t one = 1;
        (void)!::write(wakeFd_.get(), &one, sizeof one);
    }
    {
        // A send waiting for room has seen the wake and let go.
        std::lock_guard<std::mutex> lock(sendMutex);
        inFd.reset();  // the server sees the end of its input
    }
    int p;
    {
        std::lock_guard<std::mutex> lock(reapMutex_);
        p = pid.load();
        if (p > 0) ::kill(-p, SIGTERM);
    }
    if (p > 0) ksproc::stopGroup(watch_, 0, kStopGraceMs, kKillWaitMs);
    if (reader.joinable()) reader.join();
    if (errReader.joinable()) errReader.join();
    if (waiter.joinable()) waiter.join();
    outFd.reset();
    errFd.reset();
}

std::string Server::recentLog() {
    std::lock_guard<std::mutex> lock(logMutex);
    return log.size() <= kRecentLog ? log : log.substr(log.size() - kRecentLog);
}

void Server::readLoop() {
    FrameReader frames;
    std::vector<char> buf(kReadChunk);
    const std::function<void(std::string)> deliver = [this](std::string body) {
        if (onMessage) onMessage(body);
    };
    for (;;) {
        const ssize_t n = readUnlessWoken(outFd.get(), wakeFd_.get(), buf.data(), buf.size());
        if (n <= 0) break;
        frames.feed(buf.data(), size_t(n), deliver);
    }
}

void Server::errorLoop() {
    char buf[kErrorChunk];
    for (;;) {
        const ssize_t n = readUnlessWoken(errFd.get(), wakeFd_.get(), buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(logMutex);
        log.append(buf, size_t(n));
        if (log.size() > kLogCap) log.erase(0, log.size() - kLogCap);
    }
}

void Server::waitLoop() {
    int code = -1;
    const int p = pid.load();
    if (p > 0 && watch_.pid() > 0) {
        watch_.wait(-1);
        std::lock_guard<std::mutex> lock(reapMutex_);
        code = ksproc::reap(p);
        pid = -1;
    } else if (p > 0) {
        code = ksproc::reap(p);
    }
    pid = -1;
    if (running.exchange(false) && onExit) onExit(code);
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
        ksjson::Json event = ksjson::Json::object();
        event.set("type", "lsp.message");
        event.set("server", id);
        event.set("message", ksutil::validUtf8(body));
        emit(event);
    };
    auto onChildExit = [id, emit](int code) {
        if (!emit) return;
        ksjson::Json event = ksjson::Json::object();
        event.set("type", "lsp.exit");
        event.set("server", id);
        event.set("code", code);
        emit(event);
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
