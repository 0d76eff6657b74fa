#include "agent.h"

#include <csignal>

namespace ksagent {

namespace {

// Closing its input asks a session to finish; it gets this long before the
// group is signalled.
constexpr int kInputGraceMs = 1500;
constexpr int kTermGraceMs = 2000;
constexpr int kKillWaitMs = 1000;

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
            inFd.reset();
        }
        const int p = pid.load();
        if (p > 0) {
            if (exitWatch.pid() != p) exitWatch.open(p);
            exitWatch.wait(kInputGraceMs);
            // Also ends what the session left running in its group.
            const bool ended = ksproc::stopGroup(exitWatch, SIGTERM, kTermGraceMs, kKillWaitMs);
            if (!waiter.joinable()) ksproc::reapStopped(p, ended);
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
    inFd.reset();
    outFd.reset();
    errFd.reset();
    exitWatch.reset();
    pid = -1;
}

}  // namespace ksagent
