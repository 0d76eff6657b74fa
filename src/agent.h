// The Claude command-line session: what the application object holds and how
// it is stopped. Starting a session belongs to the agent routes.
#pragma once

#include "proc.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ksagent {

// What a session runs.
struct StartOptions {
    std::string command;
    std::string cwd;
    std::string model;
    std::string permissionMode = "acceptEdits";
    std::string resume;
    std::vector<std::string> addDirs;
    std::vector<std::string> extraArgs;
};

struct Session {
    ksproc::UniqueFd inFd;  // guarded by writeMutex
    ksproc::UniqueFd outFd;
    ksproc::UniqueFd errFd;
    std::atomic<int> pid{-1};
    // Opened on pid by whoever starts the child, before the waiter can reap
    // it; stop() opens it when that was not done.
    ksproc::ExitWatch exitWatch;
    std::atomic<int> exitCode{-1};
    std::thread reader;
    std::thread errReader;
    std::thread waiter;
    std::atomic<bool> running{false};
    std::mutex writeMutex;
    std::string sessionId;
    std::function<void(const std::string&)> onLine;
    std::function<void(int)> onExit;
    std::function<void(const std::string&)> onStderr;

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // Ends the child (stdin closed, up to 1.5 s; then SIGTERM to its process
    // group, up to 2 s; then SIGKILL) and closes every handle. Safe to call
    // any number of times.
    void stop();

private:
    void closeHandles();
};

}  // namespace ksagent
