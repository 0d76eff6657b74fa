/*
 * Keeps a rich-presence activity shown through the local IPC socket of a running Discord client.
 * start launches a worker thread running run(), which connects to a socket owned by this user,
 * sends the handshake frame and polls incoming frames until a READY event arrives. After that it
 * sends SET_ACTIVITY frames whenever set() has marked a new activity dirty, spaced by the send
 * interval. Each frame is an 8-byte header of little-endian opcode and length, followed by JSON.
 * mutex guards pending, sent, dirty and everSent between callers and the worker, while turns
 * serialises start and stop.
 */
#include "discord.h"

#include "json.h"
#include "util.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace ksdiscord {

namespace {

// Monotonic milliseconds, used only for deadlines, so changes to the wall clock neither stretch
// nor cut them.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Assembles four bytes least-significant first whatever the host's byte order, e.g. bytes 01 00 00
// 00 give 1.
uint32_t readLe32(const char* p) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

void appendLe32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xff);
}

void setIoTimeouts(int fd) {
    // Splits the millisecond time-out into seconds and microseconds, e.g. 2500 ms would become {2,
    // 500000}.
    timeval tv{kIoTimeoutMs / 1000, (kIoTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// What is being edited is nobody else's business: only a socket that this
// user owns, served by a process of this user, is spoken to. /tmp and the
// temporary folders are shared, so anyone could put a socket there.
bool ownedByUs(const std::string& path) {
    struct stat st {};
    // lstat rather than stat, so a symlink pointing at a socket is rejected rather than followed.
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

bool peerIsUs(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // Checks the process at the far end of the connection, which ownership of the socket file
    // alone does not settle.
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

}  // namespace

// Builds paths in a fixed order (each base folder, then each sandbox subfolder, then digits 0 to
// 9), and connect tries them in that order. With no variables set that is 4 × 10 = 40 paths under
// /tmp; each variable that is set adds 40 more, and duplicate bases are not removed.
std::vector<std::string> candidateSockets() {
    std::vector<std::string> bases;
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
        const char* v = std::getenv(name);
        // A relative runtime folder is ignored, as the XDG rules say: it
        // would name a folder below wherever the program was started.
        if (v && *v && (v[0] == '/' || std::string(name) != "XDG_RUNTIME_DIR")) bases.push_back(v);
    }
    bases.push_back("/tmp");
    static const char* const kSubs[] = {"", "/app/com.discordapp.Discord", "/snap.discord",
                                        "/.flatpak/com.discordapp.Discord/xdg-run"};
    std::vector<std::string> out;
    for (const std::string& base : bases)
        for (const char* sub : kSubs)
            for (char digit = '0'; digit <= '9'; ++digit)
                out.push_back(base + sub + "/discord-ipc-" + digit);
    return out;
}

// Builds the SET_ACTIVITY command. Empty details or state are left out, the start is in Unix
// seconds, and pid is this process's id.
std::string activityPayload(const Activity& activity, int64_t startTime, const std::string& nonce) {
    ksjson::Json act = ksjson::Json::object();
    if (!activity.details.empty()) act.set("details", ksjson::Json(activity.details));
    if (!activity.state.empty()) act.set("state", ksjson::Json(activity.state));
    ksjson::Json timestamps = ksjson::Json::object();
    timestamps.set("start", ksjson::Json(double(startTime)));
    act.set("timestamps", timestamps);
    ksjson::Json assets = ksjson::Json::object();
    assets.set("large_image", ksjson::Json(std::string("logo")));
    assets.set("large_text",
               ksjson::Json(activity.largeText.empty() ? std::string("Kestrova") : activity.largeText));
    act.set("assets", assets);
    ksjson::Json args = ksjson::Json::object();
    args.set("pid", ksjson::Json(double(::getpid())));
    args.set("activity", act);
    ksjson::Json cmd = ksjson::Json::object();
    cmd.set("cmd", ksjson::Json(std::string("SET_ACTIVITY")));
    cmd.set("args", args);
    cmd.set("nonce", ksjson::Json(nonce));
    return cmd.dump();
}

bool readExact(int fd, char* buffer, size_t count) {
    // The socket's receive time-out bounds each call; the deadline bounds a
    // peer that trickles bytes.
    const int64_t deadline = nowMs() + kIoTimeoutMs;
    size_t got = 0;
    while (got < count) {
        ssize_t n = ::recv(fd, buffer + got, count - got, 0);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 means the peer closed; any other error, including the socket's receive
        // time-out, fails the read.
        if (n <= 0) return false;
        got += size_t(n);
        // The deadline is checked only while bytes remain, so a read that completes late still
        // succeeds.
        if (got < count && nowMs() > deadline) return false;
    }
    return true;
}

Presence::~Presence() { stop(); }

void Presence::start(const std::string& id) {
    if (id.empty()) return;
    std::lock_guard<std::mutex> turn(turns);
    // A second start while running is ignored. A leftover worker is joined before assignment,
    // since assigning over a joinable std::thread would terminate the program.
    if (running.exchange(true)) return;
    if (worker.joinable()) worker.join();
    appId = id;
    // Wall-clock seconds shown as the activity's start; kept across reconnects, so elapsed time
    // does not reset.
    startTime = int64_t(std::time(nullptr));
    worker = std::thread([this] { run(); });
}

void Presence::stop() {
    std::lock_guard<std::mutex> turn(turns);
    // Only the call that flips running from true to false performs the shutdown.
    if (!running.exchange(false)) return;
    {
        // Taking the lock orders the flag change before the worker's wait.
        std::lock_guard<std::mutex> lock(mutex);
    }
    wake.notify_all();
    if (worker.joinable()) worker.join();
    // The worker disconnects on its way out; with fd already -1 this only clears ready.
    disconnect();
}

void Presence::set(const Activity& activity) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Only details and state are compared, so a change to largeText alone is not sent.
        if (activity.details == pending.details && activity.state == pending.state) return;
        pending = activity;
        dirty = true;
    }
    wake.notify_all();
}

void Presence::disconnect() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    ready = false;
}

bool Presence::connect() {
    for (const std::string& path : candidateSockets()) {
        // Skips a path that would leave no room for the terminating zero that the zeroed addr
        // supplies.
        if (path.size() >= sizeof(sockaddr_un::sun_path)) continue;
        if (!ownedByUs(path)) continue;
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Failing to create a socket ends the whole search rather than trying the next path.
        if (s < 0) return false;
        // Also bounds connect, which waits while the listener's queue is full.
        setIoTimeouts(s);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !peerIsUs(s)) {
            ::close(s);
            continue;
        }
        fd = s;
        ksjson::Json hello = ksjson::Json::object();
        hello.set("client_id", ksjson::Json(appId));
        hello.set("v", ksjson::Json(1.0));
        // A failed handshake drops this socket and moves on to the next path.
        if (!sendFrame(kHandshake, hello.dump())) {
            disconnect();
            continue;
        }
        {
            // A new link shows what an earlier one showed, once it is ready.
            std::lock_guard<std::mutex> lock(mutex);
            // After a reconnect, everSent makes the last activity go out again once READY arrives.
            if (everSent) dirty = true;
        }
        return true;
    }
    return false;
}

bool Presence::sendFrame(uint32_t opcode, const std::string& payload) {
    if (fd < 0) return false;
    std::string frame;
    frame.reserve(8 + payload.size());
    appendLe32(frame, opcode);
    appendLe32(frame, uint32_t(payload.size()));
    frame += payload;
    const int64_t deadline = nowMs() + kIoTimeoutMs;
    size_t off = 0;
    while (off < frame.size()) {
        ssize_t n = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += size_t(n);
        if (off < frame.size() && nowMs() > deadline) return false;
    }
    return true;
}

void Presence::drainIncoming() {
    while (fd >= 0) {
        int waiting = 0;
        if (::ioctl(fd, FIONREAD, &waiting) != 0) {
            disconnect();
            return;
        }
        // With fewer bytes waiting than a header, the loop stops without blocking; a zero-byte
        // peek means the peer has closed.
        if (waiting < 8) {
            char c;
            if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) disconnect();
            return;
        }
        char header[8];
        if (!readExact(fd, header, sizeof header)) {
            disconnect();
            return;
        }
        uint32_t opcode = readLe32(header);
        uint32_t length = readLe32(header + 4);
        // A frame this large is no client of ours; its bytes are not read
        // and the link ends rather than reading garbage as headers.
        if (length >= kMaxPayload) {
            disconnect();
            return;
        }
        std::string payload(length, '\0');
        if (length > 0 && !readExact(fd, &payload[0], length)) {
            disconnect();
            return;
        }
        if (opcode == kPing) {
            // A ping is answered with the same payload.
            sendFrame(kPong, payload);
        } else if (opcode == kClose) {
            disconnect();
            return;
        } else if (opcode == kFrame) {
            ksjson::Json event = ksjson::Json::parse(payload);
            // Only a READY event changes state here; other frames are read and dropped.
            if (event.type == ksjson::Json::Object && event["evt"].type == ksjson::Json::String &&
                event["evt"].asString() == "READY")
                ready = true;
        }
    }
}

bool Presence::sendActivity(const Activity& activity) {
    // Each frame gets a new random nonce from randomToken(8).
    return sendFrame(kFrame, activityPayload(activity, startTime, ksutil::randomToken(8)));
}

void Presence::run() {
    // Zero means nothing has been sent on this link, so the first activity after a connect goes
    // out without waiting.
    int64_t lastSend = 0;
    // Waits that only a stop ends early.
    auto waitForStop = [this](int64_t ms) {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !running.load(); });
    };
    for (;;) {
        if (!running) {
            // A close frame is sent only if the handshake reached READY.
            if (ready) sendFrame(kClose, "{}");
            disconnect();
            return;
        }
        if (fd < 0) {
            if (connect()) {
                lastSend = 0;
            } else {
                waitForStop(kRetryMs);
                continue;
            }
        }
        drainIncoming();
        if (!ready) {
            // Until READY arrives, incoming frames are polled every kReadyPollMs instead of
            // sending.
            waitForStop(kReadyPollMs);
            continue;
        }
        Activity copy;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (!dirty) {
                wake.wait_for(lock, std::chrono::milliseconds(kSendIntervalMs),
                              [this] { return dirty || !running.load(); });
                // On a time-out with nothing new, the loop goes back to the top, so incoming
                // frames such as pings are drained again.
                if (!running || !dirty) continue;
            }
            copy = pending;
        }
        if (!ready) continue;
        int64_t now = nowMs();
        // Rate limit: were the interval 15000 ms with the last send 4000 ms ago, this waits up to
        // the remaining 11000 ms, then rechecks from the top.
        if (lastSend != 0 && now - lastSend < kSendIntervalMs) {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait_for(lock, std::chrono::milliseconds(kSendIntervalMs - (now - lastSend)));
            continue;
        }
        if (!sendActivity(copy)) {
            // dirty stays set after a failed send, so the activity is retried once the link is
            // rebuilt.
            disconnect();
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            sent = copy;
            everSent = true;
            // Clears dirty only if no newer set() arrived during the send; otherwise the newer
            // activity goes out next.
            if (pending.details == copy.details && pending.state == copy.state) dirty = false;
        }
        lastSend = now;
    }
}

}  // namespace ksdiscord
