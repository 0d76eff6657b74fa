#include "agent.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace ksagent {

namespace {

// Whether the child has ended: the waiter thread reaps it and stores the
// exit code; without a waiter the child is reaped here.
bool childEnded(Session& s, int pid) {
    if (s.exitCode.load() != -1) return true;
    if (s.waiter.joinable()) return false;
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}

bool waitEnded(Session& s, int pid, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        if (childEnded(s, pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return childEnded(s, pid);
}

}  // namespace

Session::~Session() {
    stop();
    onLine = nullptr;
    onExit = nullptr;
    onStderr = nullptr;
}

void Session::stop() {
    if (running.exchange(false)) {
        {
            std::lock_guard<std::mutex> lock(writeMutex);
            if (inFd >= 0) {
                ::close(inFd);
                inFd = -1;
            }
        }
        int p = pid.load();
        if (p > 0) {
            if (!waitEnded(*this, p, 150)) {
                ::kill(-p, SIGTERM);
                if (!waitEnded(*this, p, 200)) {
                    ::kill(-p, SIGKILL);
                    if (!waiter.joinable()) waitEnded(*this, p, 100);
                }
            }
        }
    }
    closeHandles();
}

void Session::closeHandles() {
    running = false;
    if (reader.joinable()) reader.join();
    if (errReader.joinable()) errReader.join();
    if (waiter.joinable()) waiter.join();
    std::lock_guard<std::mutex> lock(writeMutex);
    for (int* fd : {&inFd, &outFd, &errFd}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    pid = -1;
}

}  // namespace ksagent
