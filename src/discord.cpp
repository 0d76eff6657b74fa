#include "discord.h"

#include <ctime>
#include <unistd.h>

namespace ksdiscord {

Presence::~Presence() { stop(); }

void Presence::start(const std::string& id) {
    if (id.empty()) return;
    std::lock_guard<std::mutex> turn(turns);
    if (running.exchange(true)) return;
    // A worker that ended on its own is joined before the next one starts.
    if (worker.joinable()) worker.join();
    {
        std::lock_guard<std::mutex> lock(mutex);
        appId = id;
        startTime = int64_t(std::time(nullptr));
    }
    worker = std::thread([this] { run(); });
}

void Presence::set(const Activity& activity) {
    std::lock_guard<std::mutex> lock(mutex);
    if (activity.details == pending.details && activity.state == pending.state) return;
    pending = activity;
    changed = true;
    cv.notify_all();
}

void Presence::stop() {
    std::lock_guard<std::mutex> turn(turns);
    if (!running.exchange(false)) return;
    {
        // Taking the lock orders the flag change before the worker's wait.
        std::lock_guard<std::mutex> lock(mutex);
        cv.notify_all();
    }
    if (worker.joinable()) worker.join();
    if (sock >= 0) {
        ::close(sock);
        sock = -1;
    }
    ready = false;
}

void Presence::run() {
    // The link to the Discord client is not made by this build; the worker
    // keeps the pending activity and waits until it is stopped.
    std::unique_lock<std::mutex> lock(mutex);
    while (running.load()) {
        if (changed) {
            sent = pending;
            changed = false;
        }
        cv.wait(lock, [this] { return !running.load() || changed; });
    }
}

}  // namespace ksdiscord
