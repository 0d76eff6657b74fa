/*
 * Shutdown closes the manager once and stops every session it held, with the lock released; the
 * destructor runs it before dropping the callbacks and tasks, and the running limit is clamped and
 * read under the mutex.
 */
#include "dispatch.h"

#include <vector>

namespace ksdispatch {

Manager::~Manager() {
    shutdown();
    std::lock_guard<std::mutex> lock(mutex);
    sink = nullptr;
    optionProvider = nullptr;
    tasks.clear();
}

void Manager::setMaxRunning(int n) {
    // For example, 0 becomes 1 and 12 becomes 8.
    if (n < 1) n = 1;
    if (n > 8) n = 8;
    std::lock_guard<std::mutex> lock(mutex);
    maxRunning = n;
}

int Manager::limit() {
    std::lock_guard<std::mutex> lock(mutex);
    return maxRunning;
}

void Manager::shutdown() {
    std::vector<std::unique_ptr<ksagent::Session>> taken;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) return;
        closed = true;
        for (auto& entry : tasks)
            if (entry.second.session) taken.push_back(std::move(entry.second.session));
    }
    for (auto& session : taken) session->stop();
}

}  // namespace ksdispatch
