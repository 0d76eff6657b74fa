#include "lsp.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace kslsp {

namespace {

bool ended(Server& s, int p) {
    if (s.pid.load() == -1) return true;
    if (s.waiter.joinable()) return false;
    int status = 0;
    pid_t r = ::waitpid(p, &status, WNOHANG);
    if (r == p || (r < 0 && errno == ECHILD)) {
        s.pid = -1;
        return true;
    }
    return false;
}

}  // namespace

Server::~Server() { stop(); }

void Server::stop() {
    running = false;
    {
        std::lock_guard<std::mutex> lock(sendMutex);
        if (inFd >= 0) {
            ::close(inFd);
            inFd = -1;
        }
    }
    int p = pid.load();
    if (p > 0) {
        ::kill(-p, SIGTERM);
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
            gone = ended(*this, p);
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!gone && !ended(*this, p)) {
            ::kill(-p, SIGKILL);
            if (!waiter.joinable()) {
                int status = 0;
                ::waitpid(p, &status, 0);
                pid = -1;
            }
        }
    }
    if (reader.joinable()) reader.join();
    if (errReader.joinable()) errReader.join();
    if (waiter.joinable()) waiter.join();
    for (int* fd : {&outFd, &errFd}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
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
