// Input to a long-lived child (a language server, the Claude program, a
// terminal) through a bounded queue that the child drains as it reads, so
// that no request waits on a child that does not read.
//
// A message is written at once as far as the child takes it; what is left
// waits in the queue for the queue's writer thread, which writes it as the
// child makes room. A message is queued whole or refused whole: refused when
// the queue would pass its cap (the child is not reading), when it alone is
// larger than the cap, or once the child's input has failed or was closed.
// An urgent message (an interrupt) goes ahead of every waiting message that
// has not begun, and has a small reserve beyond the cap, so that it is taken
// even when ordinary input has filled the queue.
//
// Threads: one writer per queue, made at the first message and ended by
// stop(), which drops what is still queued and joins it. Writes never block:
// the descriptor is non-blocking and all waiting is in poll, which stop cuts
// short.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace ksproc {

// The most input bytes one child may have waiting.
constexpr size_t kInputQueueCap = size_t(16) << 20;  // 16 MiB
// Room beyond the cap for urgent messages.
constexpr size_t kUrgentInputReserve = size_t(64) << 10;

enum class InputResult {
    Queued,    // taken: written, or waiting for the child to read
    Full,      // the waiting input would pass the cap: the child is not reading
    TooLarge,  // larger than the cap on its own
    Closed,    // no input: not open, stopped, or the child's input failed (it closed it or ended)
};

inline bool queued(InputResult r) { return r == InputResult::Queued; }

class InputQueue {
public:
    explicit InputQueue(size_t cap = kInputQueueCap) : cap_(cap) {}
    ~InputQueue() { stop(); }
    InputQueue(const InputQueue&) = delete;
    InputQueue& operator=(const InputQueue&) = delete;

    // Takes messages for fd from now on. The descriptor must be non-blocking
    // and stays the caller's: it must stay open until stop() has returned.
    void open(int fd);
    InputResult push(const std::string& message, bool urgent = false);
    // Drops what waits, ends the writer and joins it; later pushes give
    // Closed until the next open(). Any state, repeatable; never from the
    // writer (no callback runs on it).
    void stop();

    size_t cap() const { return cap_; }
    // Bytes waiting (not yet taken by the child).
    size_t queuedBytes() const;

private:
    struct Message {
        std::string bytes;
        size_t written = 0;
        bool begun = false;  // its first bytes went out before it was queued
        bool urgent = false;
    };
    // Writes waiting messages until the child takes no more; false when the
    // input failed (everything waiting is then dropped). Holds mutex_.
    bool writeWaiting();
    void fail();
    void writerLoop();

    const size_t cap_;
    mutable std::mutex mutex_;  // guards everything below; held for non-blocking writes only
    std::condition_variable changed_;
    std::deque<Message> waiting_;
    size_t bytes_ = 0;  // unwritten bytes of waiting_
    int fd_ = -1;       // -1: not open, stopped, or failed
    bool stopping_ = false;
    int wake_ = -1;  // eventfd: cuts the writer's poll short at stop
    std::thread writer_;
};

}  // namespace ksproc
