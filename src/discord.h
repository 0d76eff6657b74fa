// Discord presence: the client the application object holds, started and
// stopped by start-up, the settings route and the close hook.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace ksdiscord {

struct Activity {
    std::string details;    // first line
    std::string state;      // second line
    std::string largeText;  // tooltip of the large image
};

struct Presence {
    int sock = -1;
    std::string appId;
    std::thread worker;
    std::atomic<bool> running{false};
    std::atomic<bool> ready{false};
    // start and stop take turns: /api/config may start the presence on one
    // connection thread while another request or the close hook stops it,
    // and a worker made after a stop had looked for it would never be
    // joined.
    std::mutex turns;
    std::mutex mutex;  // guards appId, pending, sent, changed, startTime
    std::condition_variable cv;
    Activity pending;
    Activity sent;
    bool changed = false;
    int64_t startTime = 0;

    Presence() = default;
    Presence(const Presence&) = delete;
    Presence& operator=(const Presence&) = delete;
    ~Presence();

    // Starts the worker for appId; nothing when appId is empty or the worker
    // already runs.
    void start(const std::string& appId);
    // Replaces the pending activity when its text changed.
    void set(const Activity& activity);
    // Wakes and joins the worker, closes the socket; repeatable.
    void stop();

private:
    void run();
};

}  // namespace ksdiscord
