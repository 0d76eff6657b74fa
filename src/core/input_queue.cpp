#include "input_queue.h"

#include "piped_child.h"

#include <cerrno>
#include <csignal>
#include <system_error>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ksproc {

void InputQueue::open(int fd) {
    stop();
    std::lock_guard<std::mutex> lock(mutex_);
    fd_ = fd;
    stopping_ = false;
}

size_t InputQueue::queuedBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

void InputQueue::fail() {
    fd_ = -1;
    waiting_.clear();
    bytes_ = 0;
    changed_.notify_all();
}

bool InputQueue::writeWaiting() {
    while (!waiting_.empty()) {
        Message& m = waiting_.front();
        const ssize_t n = ::write(fd_, m.bytes.data() + m.written, m.bytes.size() - m.written);
        if (n > 0) {
            m.written += size_t(n);
            bytes_ -= size_t(n);
            if (m.written == m.bytes.size()) waiting_.pop_front();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        fail();
        return false;
    }
    return true;
}

InputResult InputQueue::push(const std::string& message, bool urgent) {
    const char* data = message.data();
    const size_t size = message.size();
    PipeSignalGuard guard;  // a child that closed its input gives EPIPE here, not a signal
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return InputResult::Closed;
    if (size > cap_) return InputResult::TooLarge;
    if (bytes_ + size > cap_ + (urgent ? kUrgentInputReserve : 0)) return InputResult::Full;
    if (size == 0) return InputResult::Queued;
    if (waiting_.empty()) {
        // Nothing waits: as much as the child takes now goes at once, and
        // only the rest is copied.
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd_, data + done, size - done);
            if (n > 0) {
                done += size_t(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                fail();
                return InputResult::Closed;
            }
        }
        if (done == size) return InputResult::Queued;
        Message rest;
        rest.bytes.assign(data + done, size - done);
        rest.written = 0;
        rest.begun = true;
        waiting_.push_back(std::move(rest));
        bytes_ += size - done;
    } else {
        Message m;
        m.bytes.assign(data, size);
        m.urgent = urgent;
        auto at = waiting_.end();
        if (urgent) {
            // Ahead of everything not begun, behind earlier urgent ones.
            at = waiting_.begin();
            while (at != waiting_.end() && (at->begun || at->written > 0 || at->urgent)) ++at;
        }
        waiting_.insert(at, std::move(m));
        bytes_ += size;
        if (!writeWaiting()) return InputResult::Closed;
    }
    if (waiting_.empty()) return InputResult::Queued;
    if (!writer_.joinable()) {
        // Made only when a child first keeps input waiting. Should that fail
        // (no thread, no descriptor), the input stays queued and the next
        // message tries again; it is never cut in the middle.
        try {
            if (wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wake_ >= 0) writer_ = std::thread([this] { writerLoop(); });
        } catch (const std::system_error&) {
        }
    }
    changed_.notify_all();
    return InputResult::Queued;
}

void InputQueue::writerLoop() {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || (fd_ >= 0 && !waiting_.empty()); });
        if (stopping_) return;
        if (!writeWaiting() || waiting_.empty()) continue;
        const int fd = fd_;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_, POLLIN, 0}};
        lock.unlock();
        const int r = ::poll(fds, 2, -1);
        lock.lock();
        if (stopping_) return;
        // The other end is gone (a pty whose terminal side closed): nothing
        // will ever take the input.
        if (r > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) && fd_ == fd) fail();
    }
}

void InputQueue::stop() {
    std::thread writer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        fd_ = -1;
        waiting_.clear();
        bytes_ = 0;
        writer = std::move(writer_);
        if (wake_ >= 0) {
            const uint64_t one = 1;
            (void)!::write(wake_, &one, sizeof one);
        }
        changed_.notify_all();
    }
    if (writer.joinable()) writer.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!writer_.joinable() && wake_ >= 0) {
        ::close(wake_);
        wake_ = -1;
    }
}

}  // namespace ksproc
