/*
 * Ends pseudo-terminals. terminate stops the child's process group, cleanup joins the threads and
 * closes the master, and the destructor runs both in that order. killAll empties the map under its
 * lock, then ends each terminal outside it.
 */
#include "terminal.h"

#include <csignal>

namespace ksterm {

namespace {

constexpr int kHangupGraceMs = 1000;

}  // namespace

Terminal::~Terminal() {
    terminate();
    cleanup();
}

void Terminal::terminate() {
    const int p = pid.load();
    if (p <= 0) return;
    if (exitWatch.pid() != p) exitWatch.open(p);
    const bool ended = ksproc::stopGroup(exitWatch, SIGHUP, kHangupGraceMs);
    // Reaps here only when no waiter thread exists to do it.
    if (!waiter.joinable() && pid.load() == p) {
        ksproc::reapStopped(p, ended);
        pid = -1;
    }
}

void Terminal::cleanup() {
    stopping = true;
    if (reader.joinable()) reader.join();
    if (waiter.joinable()) waiter.join();
    std::lock_guard<std::mutex> lock(writeMutex);
    fd.reset();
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
