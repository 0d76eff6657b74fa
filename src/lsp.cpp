#include "lsp.h"

#include <csignal>

namespace kslsp {

namespace {

constexpr int kTermGraceMs = 1000;

}  // namespace

Server::~Server() { stop(); }

void Server::stop() {
    running = false;
    {
        std::lock_guard<std::mutex> lock(sendMutex);
        inFd.reset();
    }
    const int p = pid.load();
    if (p > 0) {
        if (exitWatch.pid() != p) exitWatch.open(p);
        const bool ended = ksproc::stopGroup(exitWatch, SIGTERM, kTermGraceMs);
        if (!waiter.joinable()) {
            ksproc::reapStopped(p, ended);
            pid = -1;
        }
    }
    if (reader.joinable()) reader.join();
    if (errReader.joinable()) errReader.join();
    if (waiter.joinable()) waiter.join();
    outFd.reset();
    errFd.reset();
}

void Manager::stopAll() {
    std::map<std::string, std::shared_ptr<Server>> taken;
    {
        std::lock_guard<std::mutex> lock(mutex);
        taken.swap(servers);
    }
    for (auto& entry : taken) entry.second->stop();
}

}  // namespace kslsp
