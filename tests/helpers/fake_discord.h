// A stand-in for the Discord desktop client's IPC socket: a Unix stream
// listener that records every frame it gets (opcode, little-endian length,
// JSON payload), answers the handshake with READY when asked to, and sends
// whatever bytes a test gives it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kstest {

class FakeDiscord {
public:
    struct Frame {
        int link;  // 1 for the first accepted connection, 2 for the next, ...
        uint32_t opcode;
        std::string payload;
    };

    // Listens on path; with autoReady the handshake is answered with READY.
    explicit FakeDiscord(const std::string& path, bool autoReady = true);
    ~FakeDiscord();
    FakeDiscord(const FakeDiscord&) = delete;
    FakeDiscord& operator=(const FakeDiscord&) = delete;

    static std::string frame(uint32_t opcode, const std::string& payload);
    static std::string readyFrame();

    std::vector<Frame> frames();
    std::vector<Frame> framesWith(uint32_t opcode);
    int links();         // connections accepted so far
    int linksEnded();    // connections that the other side closed
    // Sends bytes on the current connection.
    void send(const std::string& bytes);
    // Closes the current connection from this side.
    void dropLink();

private:
    void loop();
    void wakeLoop();

    std::string path_;
    bool autoReady_;
    int listenFd_ = -1;
    int wakeRead_ = -1, wakeWrite_ = -1;
    std::thread thread_;
    std::mutex mutex_;  // guards everything below
    bool stop_ = false;
    std::vector<Frame> frames_;
    int links_ = 0;
    int ended_ = 0;
    std::string outbox_;
    bool drop_ = false;
};

}  // namespace kstest
