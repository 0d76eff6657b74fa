#include "terminal.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ksterm {

namespace {

// True once the child is gone: reaped by the waiter (pid -1 or an exit code)
// or, without a waiter, reaped here.
bool ended(Terminal& t, int p) {
    if (t.pid.load() == -1 || t.exitCode.load() != -1) return true;
    if (t.waiter.joinable()) return false;
    int status = 0;
    pid_t r = ::waitpid(p, &status, WNOHANG);
    if (r == p || (r < 0 && errno == ECHILD)) {
        t.pid = -1;
        return true;
    }
    return false;
}

}  // namespace

Terminal::~Terminal() {
    terminate();
    cleanup();
}

void Terminal::terminate() {
    int p = pid.load();
    if (p <= 0) return;
    ::kill(-p, SIGHUP);
    for (int i = 0; i < 100; ++i) {
        if (ended(*this, p)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended(*this, p)) {
        ::kill(-p, SIGKILL);
        if (!waiter.joinable()) {
            int status = 0;
            ::waitpid(p, &status, 0);
            pid = -1;
        }
    }
}

void Terminal::cleanup() {
    stopping = true;
    if (reader.joinable()) reader.join();
    if (waiter.joinable()) waiter.join();
    std::lock_guard<std::mutex> lock(writeMutex);
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

void Manager::killAll() {
    std::map<std::string, std::shared_ptr<Terminal>> taken;
    {
        std::lock_guard<std::mutex> lock(mutex);
        taken.swap(terminals);
    }
    for (auto& entry : taken) entry.second->terminate();
    // The last reference joins each terminal's threads and closes its master.
    taken.clear();
}

}  // namespace ksterm
