// Discord Rich Presence: one worker thread finds the Discord client's local
// IPC socket, greets it, and shows what the user is doing, at most once
// every 4 seconds. The application object holds one; start-up, the settings
// route and the close hook start and stop it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ksdiscord {

// At most one SET_ACTIVITY per this many milliseconds.
constexpr int64_t kSendIntervalMs = 4000;
// Pause between searches for a client socket.
constexpr int64_t kRetryMs = 15000;
// Pause between looks for incoming frames while waiting for READY.
constexpr int64_t kReadyPollMs = 500;
// A send or receive on the socket that makes no progress for this long
// fails, so a stalled client cannot hold up the worker (and with it stop).
constexpr int kIoTimeoutMs = 2000;
// Incoming payloads must be shorter than this; a longer one closes the link.
constexpr uint32_t kMaxPayload = 1048576;

enum Opcode : uint32_t { kHandshake = 0, kFrame = 1, kClose = 2, kPing = 3, kPong = 4 };

struct Activity {
    std::string details;    // first line: "Idle", "Editing", "Editing <file>"
    std::string state;      // second line: the project's name, may be empty
    std::string largeText;  // tooltip of the large image; empty means "Kestrova"
};

// The socket paths tried, in order, for the current environment.
std::vector<std::string> candidateSockets();
// The SET_ACTIVITY payload for one activity (nonce: 16 hex characters).
std::string activityPayload(const Activity& activity, int64_t startTime, const std::string& nonce);

struct Presence {
    int fd = -1;  // the IPC socket; touched by the worker, and by stop after the join
    std::string appId;
    std::thread worker;
    std::atomic<bool> running{false};
    std::atomic<bool> ready{false};
    // start and stop take turns: /api/config may start the presence on one
    // connection thread while another request or the close hook stops it,
    // and a worker made after a stop had looked for it would never be joined.
    std::mutex turns;
    std::mutex mutex;  // guards pending, sent, dirty and everSent
    std::condition_variable wake;
    Activity pending;
    Activity sent;
    bool dirty = false;
    // Something was sent on an earlier link: a new link shows it again.
    bool everSent = false;
    int64_t startTime = 0;

    Presence() = default;
    Presence(const Presence&) = delete;
    Presence& operator=(const Presence&) = delete;
    ~Presence();

    // Starts the worker for the id; nothing when the id is empty or the
    // worker already runs (a new id takes effect after a stop).
    void start(const std::string& id);
    // Ends the worker (sending CLOSE when ready) and the link; repeatable.
    // Never from the worker thread.
    void stop();
    // Records the activity to show; returns at once.
    void set(const Activity& activity);

    // Worker side.
    void disconnect();
    bool connect();
    bool sendFrame(uint32_t opcode, const std::string& payload);
    void drainIncoming();
    bool sendActivity(const Activity& activity);
    void run();
};

// Receives exactly count bytes; false on the end of the stream, an error or
// the socket's receive time-out.
bool readExact(int fd, char* buffer, size_t count);

}  // namespace ksdiscord
