#include "agent.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ksagent {

namespace {

// Request ids are numbered process-wide, across all sessions.
std::atomic<int> g_controlCounter{0};
std::atomic<int> g_interruptCounter{0};

void signalFd(const ksproc::UniqueFd& fd) {
    if (!fd) return;
    const uint64_t one = 1;
    (void)!::write(fd.get(), &one, sizeof one);
}

bool readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

// Reads fd until end of file, handing each piece to onData. Once wake turns
// readable, what is already in the pipe is still taken (a bounded number of
// reads, in case something keeps writing), then the loop ends without
// waiting for end of file.
template <typename F>
void pump(int fd, int wake, size_t chunk, F&& onData) {
    constexpr int kDrainReads = 64;
    std::string buf(chunk, '\0');
    int drainLeft = -1;  // reads left once woken; -1 before
    for (;;) {
        if (drainLeft < 0) {
            pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            int r = ::poll(p, wake >= 0 ? 2 : 1, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (r > 0 && (p[1].revents & POLLIN)) {
                drainLeft = kDrainReads;
                continue;
            }
        } else if (drainLeft-- == 0 || !readable(fd, 0)) {
            return;
        }
        ssize_t n = ::read(fd, &buf[0], buf.size());
        if (n > 0) {
            onData(buf.data(), size_t(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

// What a configured program name means: a bare name is looked up on PATH
// (as the shell would), a relative path is taken against our own folder
// (where it was checked, not the session's working folder). "" when there
// is no such file, or it is a folder.
std::string locateProgram(const std::string& command) {
    if (command.empty()) return std::string();
    std::string path = command;
    if (command.find('/') == std::string::npos) {
        path = ksutil::findOnPath(command);
        if (path.empty()) return std::string();
    } else if (command[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd)) path = ksutil::pathJoin(cwd, command);
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::string();
    return path;
}

}  // namespace

std::string jsonQuote(const std::string& text) {
    std::string out;
    ksjson::Json::dumpString(text, out);
    return out;
}

bool isConversationId(const std::string& id) {
    if (id.empty() || id[0] == '-') return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string commandLine(const StartOptions& o) {
    std::string line = ksproc::quote(o.command);
    line +=
        " --print --input-format stream-json --output-format stream-json --verbose"
        " --include-partial-messages --permission-prompt-tool stdio";
    if (!o.permissionMode.empty()) {
        line += " --permission-mode " + ksproc::quote(o.permissionMode);
        if (o.permissionMode == "bypassPermissions") line += " --allow-dangerously-skip-permissions";
    }
    if (!o.model.empty()) line += " --model " + ksproc::quote(o.model);
    // Joined to its option, so the id can only be read as its value.
    if (isConversationId(o.resume)) line += " --resume=" + ksproc::quote(o.resume);
    for (const auto& dir : o.addDirs) line += " --add-dir " + ksproc::quote(dir);
    for (const auto& arg : o.extraArgs) line += " " + ksproc::quote(arg);
    return line;
}

Session::~Session() {
    stop();
    onLine = nullptr;
    onExit = nullptr;
    onStderr = nullptr;
}

bool Session::start(const StartOptions& options, std::string& error) {
    std::lock_guard<std::mutex> life(lifeMutex_);
    closeHandlesLocked();

    StartOptions run = options;
    run.command = locateProgram(options.command);
    if (run.command.empty()) {
        error = kNotFoundError;
        return false;
    }

    ksproc::UniqueFd readerWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    ksproc::UniqueFd writerWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!readerWake || !writerWake) {
        error = std::string(kStartError) + "pipe failed: " + std::strerror(errno);
        return false;
    }
    ksproc::Child child;
    std::string spawnError;
    if (!ksproc::spawnPiped("exec " + commandLine(run), run.cwd, {}, true, child, spawnError)) {
        error = kStartError + spawnError;
        closeHandlesLocked();
        return false;
    }
    // Writes wait for room themselves, so that a stop can cut them short.
    ::fcntl(child.stdinFd.get(), F_SETFL, ::fcntl(child.stdinFd.get(), F_GETFL) | O_NONBLOCK);
    {
        std::lock_guard<std::mutex> lock(writeMutex);
        inFd = child.stdinFd.release();
        writerWake_ = std::move(writerWake);
    }
    outFd = child.stdoutFd.release();
    errFd = child.stderrFd.release();
    readerWake_ = std::move(readerWake);
    group_ = child.pid;
    watch_.open(child.pid);  // before the waiter can reap it
    pid = child.pid;
    exitCode = -1;
    running = true;
    reader = std::thread([this] { readLoop(); });
    errReader = std::thread([this] { errorLoop(); });
    waiter = std::thread([this] { waitLoop(); });
    return true;
}

void Session::readLoop() {
    ksproc::LineSplitter lines;
    auto deliver = [this](std::string line) {
        if (line.empty()) return;
        if (onLine) onLine(ksutil::validUtf8(line));
    };
    pump(outFd, readerWake_.get(), kOutReadBytes,
         [&](const char* data, size_t size) { lines.feed(data, size, deliver); });
    // What the program wrote after its last LF is passed on as it is,
    // a trailing CR included.
    lines.finish(deliver, true);
}

void Session::errorLoop() {
    ksutil::Utf8Stream repair;
    pump(errFd, readerWake_.get(), kErrReadBytes, [&](const char* data, size_t size) {
        std::string text;
        repair.feed(data, size, text);
        if (!text.empty() && onStderr) onStderr(text);
    });
    std::string rest;
    repair.finish(rest);
    if (!rest.empty() && onStderr) onStderr(rest);
}

void Session::waitLoop() {
    const int code = ksproc::reap(pid.load());
    exitCode = code;
    pid = -1;
    running = false;
    if (onExit) onExit(code);
}

void Session::stop() {
    std::lock_guard<std::mutex> life(lifeMutex_);
    stopLocked();
    closeHandlesLocked();
}

void Session::stopLocked() {
    if (!running.exchange(false)) return;
    // No more input: a write waiting for room gives up, then stdin closes
    // under the write lock so that no write can reach a reused descriptor.
    signalFd(writerWake_);
    {
        std::lock_guard<std::mutex> lock(writeMutex);
        if (inFd >= 0) {
            ::close(inFd);
            inFd = -1;
        }
    }
    if (group_ <= 0 || watch_.wait(kInputCloseGraceMs)) return;
    // Not ksproc::stopGroup: it also waits for group members to vanish, and
    // a killed member that init has not reaped yet still counts there. What
    // is left of the group gets SIGKILL in closeHandles.
    ::kill(-group_, SIGTERM);
    if (watch_.wait(kTermGraceMs)) return;
    ::kill(-group_, SIGKILL);
    watch_.wait(kKillWaitMs);
}

void Session::closeHandles() {
    std::lock_guard<std::mutex> life(lifeMutex_);
    closeHandlesLocked();
}

void Session::closeHandlesLocked() {
    running = false;
    if (group_ > 0) {
        if (!watch_.ended()) {
            ::kill(-group_, SIGKILL);
            watch_.wait(kKillWaitMs);
        }
        // Members of the group that outlived the program (its own children).
        if (::kill(-group_, 0) == 0) ::kill(-group_, SIGKILL);
    }
    // Everything of the group has ended, so what it wrote is in the pipes;
    // the readers take it and end even if an escaped process holds a pipe.
    signalFd(readerWake_);
    signalFd(writerWake_);
    if (reader.joinable()) reader.join();
    if (errReader.joinable()) errReader.join();
    if (waiter.joinable()) waiter.join();
    {
        std::lock_guard<std::mutex> lock(writeMutex);
        if (inFd >= 0) ::close(inFd);
        inFd = -1;
        writerWake_.reset();
    }
    for (int* fd : {&outFd, &errFd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    readerWake_.reset();
    watch_ = ksproc::ExitWatch();
    group_ = -1;
    pid = -1;
}

bool Session::writeLine(const std::string& text) {
    if (!running) return false;
    std::string line = text;
    line += '\n';
    std::lock_guard<std::mutex> lock(writeMutex);
    const int fd = inFd;
    if (fd < 0) return false;
    const int wake = writerWake_.get();

    // A program that has gone gives EPIPE here rather than a SIGPIPE that
    // would end this process (when SIGPIPE is not ignored process-wide).
    sigset_t pipeSet, oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    const char* p = line.data();
    size_t left = line.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n > 0) {
            p += n;
            left -= size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd w[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
            int r = ::poll(w, wake >= 0 ? 2 : 1, -1);
            if (r < 0 && errno != EINTR) {
                ok = false;
                break;
            }
            if (r > 0 && (w[1].revents & POLLIN)) {
                ok = false;  // the session is stopping
                break;
            }
            continue;
        }
        ok = false;
        if (n < 0 && errno == EPIPE) {
            timespec zero{0, 0};
            sigtimedwait(&pipeSet, nullptr, &zero);  // drop the pending SIGPIPE
        }
        break;
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    return ok;
}

bool Session::sendUserMessage(const std::string& text) {
    return writeLine("{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":" +
                     jsonQuote(text) + "}]}}");
}

bool Session::sendUserContent(const std::string& content) {
    return writeLine("{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":" + content + "}}");
}

bool Session::sendControl(const std::string& request, std::string& id) {
    id = "ks-control-" + std::to_string(++g_controlCounter);
    return writeLine("{\"type\":\"control_request\",\"request_id\":" + jsonQuote(id) + ",\"request\":" + request + "}");
}

bool Session::sendControlResponse(const std::string& response) {
    return writeLine("{\"type\":\"control_response\",\"response\":" + response + "}");
}

bool Session::interrupt() {
    const std::string id = "ks-interrupt-" + std::to_string(++g_interruptCounter);
    return writeLine("{\"type\":\"control_request\",\"request_id\":" + jsonQuote(id) +
                     ",\"request\":{\"subtype\":\"interrupt\"}}");
}

}  // namespace ksagent
