/*
 * Serves one fake Discord IPC connection at a time on a Unix socket, from a background thread that
 * accepts clients, cuts their bytes into frames (4-byte little-endian opcode, 4-byte little-endian
 * length, payload) and stores them under mutex_. Test-thread calls such as send, dropLink and the
 * destructor only set shared fields under the mutex, then write a byte to a wake pipe. That byte
 * makes the thread's poll return at once instead of after its one-second timeout. Accepting a new
 * client closes the previous one.
 */
#include "fake_discord.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace kstest {

namespace {
// Reads the four bytes at `at` as a little-endian value; the caller must make sure at + 4 is
// within s.
uint32_t le32(const std::string& s, size_t at) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(s.data() + at);
    return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}
void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xff);
}
}  // namespace

// For example, frame(1, "ab") gives the bytes 01 00 00 00 02 00 00 00 'a' 'b'.
std::string FakeDiscord::frame(uint32_t opcode, const std::string& payload) {
    std::string out;
    put32(out, opcode);
    put32(out, uint32_t(payload.size()));
    return out + payload;
}

std::string FakeDiscord::readyFrame() {
    return frame(1, "{\"cmd\":\"DISPATCH\",\"data\":{\"v\":1},\"evt\":\"READY\"}");
}

FakeDiscord::FakeDiscord(const std::string& path, bool autoReady) : path_(path), autoReady_(autoReady) {
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    // On failure listenFd_ stays -1; poll skips negative descriptors, so the thread runs but never
    // accepts.
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 4) != 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
    int fds[2];
    // Non-blocking, so wakeLoop cannot block on a full pipe and the drain loop in loop stops once
    // the pipe is empty.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_ = fds[0];
        wakeWrite_ = fds[1];
    }
    // Started last, so every descriptor the thread polls is already set.
    thread_ = std::thread([this] { loop(); });
}

// stop_ is set under the mutex and then the thread is woken, and it is joined before the
// descriptors it polls are closed.
FakeDiscord::~FakeDiscord() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wakeLoop();
    thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
    ::unlink(path_.c_str());
}

void FakeDiscord::wakeLoop() { (void)!::write(wakeWrite_, "x", 1); }

std::vector<FakeDiscord::Frame> FakeDiscord::frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

std::vector<FakeDiscord::Frame> FakeDiscord::framesWith(uint32_t opcode) {
    std::vector<Frame> out;
    for (const Frame& f : frames())
        if (f.opcode == opcode) out.push_back(f);
    return out;
}

int FakeDiscord::links() {
    std::lock_guard<std::mutex> lock(mutex_);
    return links_;
}

int FakeDiscord::linksEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

void FakeDiscord::send(const std::string& bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        outbox_ += bytes;
    }
    wakeLoop();
}

void FakeDiscord::dropLink() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        drop_ = true;
    }
    wakeLoop();
}

void FakeDiscord::loop() {
    int client = -1;
    int link = 0;
    std::string inbox;
    for (;;) {
        // While client is -1, poll ignores the third entry; the timeout is only a backstop for a
        // missed wake.
        pollfd p[3] = {{wakeRead_, POLLIN, 0}, {listenFd_, POLLIN, 0}, {client, POLLIN, 0}};
        ::poll(p, 3, 1000);
        std::string out;
        bool drop = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) break;
            out.swap(outbox_);
            drop = drop_;
            drop_ = false;
        }
        char buf[4096];
        while (::read(wakeRead_, buf, sizeof buf) > 0) {
        }
        // Queued bytes were swapped out above, so they are lost when no client is connected.
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
        if (client >= 0 && !out.empty()) (void)!::send(client, out.data(), out.size(), MSG_NOSIGNAL);
        if (client >= 0 && drop) {
            ::close(client);
            client = -1;
        }
        // After an accept the pass ends; the new client's data is read on the next pass. A
        // replaced connection is not counted in ended_.
        if (p[1].revents & POLLIN) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                if (client >= 0) ::close(client);
                client = fd;
                inbox.clear();
                std::lock_guard<std::mutex> lock(mutex_);
                link = ++links_;
            }
            continue;
        }
        if (client < 0 || !(p[2].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        // Zero means the peer closed, and negative means an error; both count as an ended link.
        if (n <= 0) {
            ::close(client);
            client = -1;
            std::lock_guard<std::mutex> lock(mutex_);
            ++ended_;
            continue;
        }
        inbox.append(buf, size_t(n));
        // Loops only while a whole frame is buffered. For example, a header with length 5 needs 13
        // bytes in the inbox.
        while (inbox.size() >= 8 && inbox.size() >= 8 + le32(inbox, 4)) {
            Frame f{link, le32(inbox, 0), inbox.substr(8, le32(inbox, 4))};
            inbox.erase(0, 8 + f.payload.size());
            // READY is sent before the handshake frame is stored, so it has already gone out by
            // the time a test sees that frame.
            if (f.opcode == 0 && autoReady_) {
                std::string ready = readyFrame();
                (void)!::send(client, ready.data(), ready.size(), MSG_NOSIGNAL);
            }
            std::lock_guard<std::mutex> lock(mutex_);
            frames_.push_back(std::move(f));
        }
    }
    if (client >= 0) ::close(client);
}

}  // namespace kstest
