// Background Claude tasks: the manager the application object holds and its
// shutdown. The manager knows nothing of the application: it reads the
// settings through optionProvider and reaches the interface through sink,
// both installed by the task routes' registration.
#pragma once

#include "agent.h"
#include "json.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ksdispatch {

struct Task {
    std::string id;
    std::unique_ptr<ksagent::Session> session;
};

struct Manager {
    std::mutex mutex;  // guards every member below
    std::map<std::string, Task> tasks;
    // Receives every task event (a JSON object with its "type").
    std::function<void(const ksjson::Json&)> sink;
    // Claude's options for a task that works in the given folder.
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
