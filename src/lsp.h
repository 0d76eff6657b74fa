// Language-server processes: what the application object holds and how they
// end. Starting servers belongs to the language-server routes.
#pragma once

#include "json.h"
#include "proc.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kslsp {

struct Server {
    ksproc::UniqueFd inFd;  // guarded by sendMutex
    ksproc::UniqueFd outFd;
    ksproc::UniqueFd errFd;
    std::atomic<int> pid{-1};
    // Opened on pid by whoever starts the server, before the waiter can reap
    // it; stop() opens it when that was not done.
    ksproc::ExitWatch exitWatch;
    std::thread reader;
    std::thread errReader;
    std::thread waiter;
    std::atomic<bool> running{false};
    std::mutex sendMutex;
    std::mutex logMutex;
    std::string log;
    std::function<void(const std::string&)> onMessage;
    std::function<void(int)> onExit;

    Server() = default;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    // Clears running, closes stdin, SIGTERM to the process group, up to 1 s
    // of waiting, SIGKILL, joins the threads and closes the pipes.
    // Repeatable.
    void stop();
};

struct Manager {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Server>> servers;
    // Receives "lsp.message" and "lsp.exit" event objects.
    std::function<void(const ksjson::Json&)> onEvent;

    // Stops every server; repeatable.
    void stopAll();
};

}  // namespace kslsp
