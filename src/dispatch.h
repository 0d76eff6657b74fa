// Background Claude tasks: the manager the application object holds, its
// shutdown, and the registration of its routes.
#pragma once

#include "agent.h"
#include "json.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct App;

namespace ksdispatch {

struct Task {
    std::string id;
    std::unique_ptr<ksagent::Session> session;
};

struct Manager {
    std::mutex mutex;
    std::map<std::string, Task> tasks;
    std::function<void(const ksjson::Json&)> sink;
    std::function<ksagent::StartOptions(const std::string&)> optionProvider;
    int maxRunning = 2;
    int counter = 0;
    bool closed = false;

    Manager() = default;
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    ~Manager();

    // Clamped to 1..8.
    void setMaxRunning(int limit);
    int limit();
    // Effective once: no queued task starts afterwards and every running
    // session is stopped.
    void shutdown();
};

}  // namespace ksdispatch

// Gives the manager its callbacks and limit, then registers the task routes
// and three routes of the application shell (/api/artifact/open,
// /api/browser, /api/window).
void registerDispatchRoutes(App& app);
