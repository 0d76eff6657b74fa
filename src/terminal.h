// Pseudo-terminals: what the application object holds and how they end.
// Creating terminals belongs to the terminal routes.
#pragma once

#include "proc.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ksterm {

struct Terminal {
    ksproc::UniqueFd fd;  // the pty master; guarded by writeMutex
    std::atomic<int> pid{-1};
    // Opened on pid by whoever starts the shell, before the waiter can reap
    // it; terminate() opens it when that was not done.
    ksproc::ExitWatch exitWatch;
    std::thread reader;
    std::thread waiter;
    std::atomic<bool> running{false};
    std::atomic<bool> readerDone{false};
    std::atomic<bool> stopping{false};
    std::atomic<int> exitCode{-1};
    std::mutex writeMutex;
    std::string command;
    std::function<void(const std::string&)> onOutput;
    std::function<void(int)> onExit;

    Terminal() = default;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    ~Terminal();

    // Ends the child's process group: SIGHUP, up to 1 s of waiting, SIGKILL.
    void terminate();
    // Stops and joins the threads and closes the master.
    void cleanup();
};

struct Manager {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Terminal>> terminals;
    int nextId = 1;

    // Removes and ends every terminal; safe to call more than once.
    void killAll();
};

}  // namespace ksterm
