// The local HTTP/1.1 + WebSocket server. One accept thread, one thread per
// connection; every socket is closed by the thread that serves it, other
// threads only shut sockets down. What a connection does to bytes lies in
// net_http.cpp and net_ws.cpp, the static files in net_static.cpp.
#include "net.h"

#include "net_http.h"
#include "net_io.h"
#include "net_ws.h"
#include "fdlimit.h"
#include "util.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace ksnet {

using io::closeGracefully;
using io::sendAll;

namespace {

// How one reply goes out: to a HEAD request without its body; watched for
// the peer taking it (the stall limit, and the progress others look at to
// choose a connection to close).
struct Writing {
    int stallMs;
    std::atomic<std::int64_t>* progress;
    bool headOnly;
};

// The whole reply (head, and the body when it is short) goes out in one send.
bool writeReply(int fd, const Response& res, bool keep, const Writing& how) {
    std::string out;
    http::appendReplyHead(out, res, keep);
    io::ReplySender sender(fd, how.stallMs, how.progress);
    if (!http::replyHasBody(res.status) || how.headOnly) return sender.send(out.data(), out.size());
    if (res.fileBody) return sender.send(out.data(), out.size()) && sender.sendFile(res.fileBody->fd, res.fileBody->size);
    const std::string& body = res.sharedBody ? *res.sharedBody : res.body;
    if (body.size() <= kInlineBodyBytes) {
        out += body;
        return sender.send(out.data(), out.size());
    }
    return sender.send(out.data(), out.size()) && sender.send(body.data(), body.size());
}

}  // namespace

FileBody::~FileBody() {
    if (fd >= 0) ::close(fd);
}

// ---- lifecycle ------------------------------------------------------------------

Server::Server() = default;

Server::~Server() { stop(); }

int Server::start(int wantedPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        noteFailure("listen", "no socket", errno);
        return 0;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(wantedPort));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, kListenBacklog) != 0) {
        noteFailure("listen", "bind or listen on 127.0.0.1", errno);
        ::close(fd);
        return 0;
    }
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return 0;
    }
    port = ntohs(addr.sin_port);
    // A new marker for each run. Without one (no token, or no random bytes)
    // every request without the token is a stranger's.
    pageMarker_ = token.empty() ? std::string() : ksutil::randomToken(kPageMarkerBytes);
    pageCookie_ = kPageCookiePrefix;
    http::appendDecimal(pageCookie_, port.load());
    listenFd = fd;
    running = true;
    try {
        acceptThread = std::thread([this] { acceptLoop(); });
    } catch (...) {
        running = false;
        listenFd = -1;
        port = 0;
        ::close(fd);
        return 0;
    }
    // A terminal or language server that finds no room closes idle
    // connections, as a new connection does.
    reclaimerId_ = ksproc::addDescriptorReclaimer([this](long wanted) { return releaseIdle(wanted); });
    return port;
}

void Server::stop() {
    if (!running.exchange(false)) return;
    // Waits for a release in progress: none runs once this returns.
    ksproc::removeDescriptorReclaimer(reclaimerId_);
    // Shut the listener down first so accept returns, and close it only after
    // the accept thread is gone: it must never see a reused descriptor.
    if (listenFd != -1) ::shutdown(static_cast<int>(listenFd), SHUT_RDWR);
    if (acceptThread.joinable()) acceptThread.join();
    if (listenFd != -1) {
        ::close(static_cast<int>(listenFd));
        listenFd = -1;
    }
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        for (auto& weak : clients)
            if (auto peer = weak.lock()) peer->close();
        clients.clear();
    }
    std::vector<std::unique_ptr<Worker>> taken;
    {
        std::lock_guard<std::mutex> lock(workersMutex);
        for (auto& w : workers)
            if (!w->finished) ::shutdown(w->fd, SHUT_RDWR);
        taken.swap(workers);
    }
    for (auto& w : taken)
        if (w->thread.joinable()) w->thread.join();
}

void Server::acceptLoop() {
    while (running) {
        int fd = ::accept4(static_cast<int>(listenFd), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (!running) break;
            int err = errno;
            if (err != EINTR) noteFailure("accept", "", err);
            if (err == EMFILE || err == ENFILE) {
                // Out of descriptors: an idle connection makes room.
                std::lock_guard<std::mutex> lock(workersMutex);
                evictIdle();
            }
            // Out of descriptors or memory: pause instead of spinning, the
            // condition only clears when connections end.
            if (err != EINTR && err != ECONNABORTED)
                std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptBackoffMs));
            continue;
        }
        io::setNoDelay(fd);
        // A child being started waits for idle connections to close: this
        // one waits too rather than take their room.
        ksproc::waitWhileRoomIsMade();
        // Counted before the lock: finishing connections need it.
        const bool descriptorsLeft = ksproc::descriptorsToSpare(0, kConnectionReserve);
        std::unique_lock<std::mutex> lock(workersMutex);
        auto full = [this, descriptorsLeft] {
            std::size_t open = 0;
            for (auto it = workers.begin(); it != workers.end();) {
                if ((*it)->finished) {
                    if ((*it)->thread.joinable()) (*it)->thread.join();
                    it = workers.erase(it);
                } else {
                    if ((*it)->state.load() != Evicted) ++open;
                    ++it;
                }
            }
            return open >= static_cast<std::size_t>(maxConnections.load()) || !descriptorsLeft;
        };
        // Connections that send nothing must not take the descriptors and
        // threads of the program: past the cap, or when descriptors run
        // short, one goes in the order of evictIdle, or else this new one.
        // A request being judged may prove a stranger's, which then goes
        // before the user's idle connections: wait a moment for it.
        bool room = !full() || evictIdle(false);
        const auto judged = std::chrono::steady_clock::now() + std::chrono::milliseconds(kJudgeWaitMs);
        while (!room && running && judging() && std::chrono::steady_clock::now() < judged) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            lock.lock();
            room = !full() || evictIdle(false);
        }
        if (!room && !evictIdle(true)) {
            noteFailure("connection refused", "too many open connections");
            ::close(fd);
            continue;
        }
        Worker* self = nullptr;
        try {
            auto record = std::make_unique<Worker>();
            record->fd = fd;
            self = record.get();
            workers.push_back(std::move(record));
            self->thread = std::thread([this, fd, self] { serveConnection(static_cast<std::uint64_t>(fd), self); });
        } catch (...) {
            // No thread for this one: drop the connection, keep serving others.
            noteThrown("connection refused", std::current_exception());
            if (!workers.empty() && workers.back().get() == self) workers.pop_back();
            ::close(fd);
        }
    }
}

namespace {

// Whether nothing waits to be read on the socket: no request has begun to
// arrive (bytes or the end are there for its thread to take).
bool nothingToRead(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

// Whether the connection may be closed to make room in this round, and in
// which exact state (trust included: one that shows the token meanwhile is
// no longer taken for a stranger's). Round 0: those refused, whatever they
// do now, writing the refusal included; 1: those that have sent nothing or
// part of a first head; 2: a stranger's between requests; 3: a stranger's
// whose reply its peer has taken nothing of for `stalledMs`; 4: the user's
// between requests. One whose request is being answered otherwise is in no
// round.
constexpr int kEvictionRounds = 5;
constexpr int kStalledRound = 3;
bool idleIn(const Server::Worker& w, int round, int& state, std::int64_t now, int stalledMs) {
    if (w.finished) return false;
    state = w.state.load();
    if (state == Server::Evicted || (state & Server::Reading)) return false;
    if (round == 0) return (state & Server::Refused) != 0;
    if (round == kStalledRound) {
        const std::int64_t progress = w.progressMs.load();
        return state == Server::Busy && progress != 0 && now - progress >= stalledMs;
    }
    static constexpr int kIdle[] = {0, Server::Fresh, Server::Waiting, 0, Server::Waiting | Server::Trusted};
    return state == kIdle[round] && nothingToRead(w.fd);
}

}  // namespace

// Shuts the connection down if it is still in `state`; a stranger's
// request it answered no longer counts.
bool Server::evict(Worker& w, int state) {
    if (!w.state.compare_exchange_strong(state, Evicted)) return false;
    // Not finished: its thread has not closed the socket yet.
    ::shutdown(w.fd, SHUT_RDWR);
    uncount(w);
    return true;
}

void Server::uncount(Worker& w) {
    if (w.counted.exchange(false)) --strangersAnswered_;
}

// The stranger whose reply has been stalled longest (workersMutex held).
bool Server::evictStalled(std::int64_t now, int stalledMs) {
    Worker* oldest = nullptr;
    std::int64_t oldestProgress = 0;
    int oldestState = 0;
    for (auto& w : workers) {
        int state = 0;
        if (!idleIn(*w, kStalledRound, state, now, stalledMs)) continue;
        const std::int64_t progress = w->progressMs.load();
        if (oldest && progress >= oldestProgress) continue;
        oldest = w.get();
        oldestProgress = progress;
        oldestState = state;
    }
    return oldest && evict(*oldest, oldestState);
}

int Server::strangerShare() const {
    const int cap = maxConnections.load();
    return std::max(1, cap - std::max(1, cap / 4));
}

int Server::pageShare() const {
    const int cap = maxConnections.load();
    return std::max(1, cap - std::max(1, cap / 8));
}

bool Server::evictIdle(bool usersToo) {
    const std::int64_t now = io::nowMs();
    const int stalledMs = stalledReplyMs.load();
    for (int round = 0; round < (usersToo ? kEvictionRounds : kEvictionRounds - 1); ++round) {
        if (round == kStalledRound) {
            if (evictStalled(now, stalledMs)) return true;
            continue;
        }
        for (auto& w : workers) {
            int state = 0;
            if (idleIn(*w, round, state, now, stalledMs) && evict(*w, state)) return true;
        }
    }
    return false;
}

bool Server::judging() const {
    for (const auto& w : workers) {
        if (w->finished) continue;
        const int state = w->state.load();
        if (state == Evicted) continue;
        if ((state & Reading) || ((state & Judging) && !(state & Refused))) return true;
        if ((state == Fresh || state == Waiting || state == (Waiting | Trusted)) && !nothingToRead(w->fd)) return true;
    }
    return false;
}

long Server::idleCount(long most) const {
    const std::int64_t now = io::nowMs();
    const int stalledMs = stalledReplyMs.load();
    long n = 0;
    int state = 0;
    for (int round = 0; round < kEvictionRounds; ++round)
        for (const auto& w : workers)
            if (n < most && idleIn(*w, round, state, now, stalledMs)) ++n;
    return n;
}

long Server::releaseIdle(long wanted) {
    std::lock_guard<std::mutex> lock(workersMutex);
    if (idleCount(wanted) < wanted) return 0;
    long released = 0;
    while (released < wanted && evictIdle()) ++released;
    return released;
}

namespace {

// The connection begins a request (marked the user's when it shows the
// token; a stranger's is Judging until let in or refused): it is not
// closed to make room from now on, until it is refused or answered (or, a
// stranger's, its reply stalls). False when it was closed for that already.
bool claimForRequest(Server::Worker* self, bool trusted) {
    int state = self->state.load();
    while (state != Server::Evicted) {
        int busy = Server::Busy | (trusted ? Server::Trusted : (state & Server::Trusted));
        if (!(busy & Server::Trusted)) busy |= Server::Judging;
        if (state == busy || self->state.compare_exchange_weak(state, busy)) return true;
    }
    return false;
}

// The request is refused: the connection goes first when room is needed,
// even while the refusal is written or the connection drained. False when
// it was closed for that already.
bool markRefused(Server::Worker* self) {
    int state = self->state.load();
    while (state != Server::Evicted) {
        if ((state & Server::Refused) || self->state.compare_exchange_weak(state, state | Server::Refused))
            return true;
    }
    return false;
}

// The request has been answered: the connection waits for the next one,
// or is still reading when bytes of the next one are in already; one that
// was refused stays marked so. False when it was closed to make room
// meanwhile.
bool releaseAfterRequest(Server::Worker* self, bool reading) {
    int state = self->state.load();
    while (state != Server::Evicted) {
        const int waiting = Server::Waiting | (state & (Server::Trusted | Server::Refused)) |
                            (reading ? Server::Reading : 0);
        if (self->state.compare_exchange_weak(state, waiting)) return true;
    }
    return false;
}

// Marks the connection as taking in bytes, or no longer (it then waits for
// more of a head, and may be closed to make room). False when it was
// closed for that already.
bool markReading(Server::Worker* self, bool reading) {
    int state = self->state.load();
    while (state != Server::Evicted) {
        const int marked = reading ? (state | Server::Reading) : (state & ~Server::Reading);
        if (state == marked || self->state.compare_exchange_weak(state, marked)) return true;
    }
    return false;
}

}  // namespace

bool Server::admitStranger(Worker* self, bool marked, bool& gone) {
    gone = false;
    // Let in while fewer than the share are answered, without a lock: every
    // request of a pipelining stranger comes here.
    const int share = marked ? pageShare() : strangerShare();
    int answered = strangersAnswered_.load();
    bool admitted = false;
    while (answered < share && !admitted) admitted = strangersAnswered_.compare_exchange_weak(answered, answered + 1);
    if (!admitted) {
        // The share is taken: a stranger whose reply has stalled makes way.
        std::lock_guard<std::mutex> lock(workersMutex);
        if (evictStalled(io::nowMs(), stalledReplyMs.load())) {
            ++strangersAnswered_;
            admitted = true;
        }
    }
    if (admitted) self->counted = true;
    int state = self->state.load();
    while (state != Evicted) {
        const int settled = admitted ? (state & ~Judging) : (state | Refused);
        if (self->state.compare_exchange_weak(state, settled)) return admitted;
    }
    uncount(*self);
    gone = true;
    return false;
}

void Server::finishConnection(int fd, Worker* self) {
    uncount(*self);
    {
        std::lock_guard<std::mutex> lock(workersMutex);
        self->finished = true;
    }
    ::close(fd);
}

void Server::serveConnection(std::uint64_t fd64, Worker* self) {
    int fd = static_cast<int>(fd64);
    // sendfile has no MSG_NOSIGNAL: a peer gone mid-file must fail the call,
    // not end the process. SIGPIPE is sent to the writing thread, so blocking
    // it here keeps it away from everybody.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    io::setTimeout(fd, SO_RCVTIMEO, kRecvTimeoutSec * 1000);
    // A send that moves nothing for this long fails, ending the connection:
    // send and sendfile on a blocking socket both honour it (each call
    // fails with EAGAIN once nothing went out for the whole time-out).
    io::setTimeout(fd, SO_SNDTIMEO, sendStallMs.load());
    std::string buffer;
    http::RequestReader reader;
    try {
        while (running && serveOne(fd64, buffer, reader, self)) {
        }
    } catch (...) {
        // Out of memory for a body, a reply or a frame: this connection ends,
        // the process and the other connections go on.
        noteThrown("connection dropped", std::current_exception());
    }
    finishConnection(fd, self);
}

// ---- one request ------------------------------------------------------------------

bool Server::serveOne(std::uint64_t fd64, std::string& buffer, http::RequestReader& reader, Worker* self) {
    using Step = http::RequestReader::Step;
    int fd = static_cast<int>(fd64);
    Request req;
    std::string version;
    // The head and the body come within one deadline from the request's
    // first byte; the wait for that byte is the receive time-out's alone.
    io::Deadline deadline = io::kNoDeadline;
    bool judged = false;
    auto writing = [this, self](bool headOnly) { return Writing{sendStallMs.load(), &self->progressMs, headOnly}; };
    Step step = reader.next(buffer, req, version);
    while (step == Step::NeedHead || step == Step::NeedBody) {
        // A chunked body's head may already have left the buffer.
        if (deadline == io::kNoDeadline && (!buffer.empty() || step == Step::NeedBody))
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(requestDeadlineMs.load());
        if (step == Step::NeedBody && !judged) {
            // Judge the head before the body arrives: a refused request's
            // body is never read, the connection ends after the reply.
            judged = true;
            const Request& head = *reader.head();
            if (!claimForRequest(self, authorised(head))) return false;
            Response refused;
            if (refusal(head, true, refused)) {
                if (!markRefused(self)) return false;
                writeReply(fd, refused, false, writing(head.method == "HEAD"));
                closeGracefully(fd);
                return false;
            }
            // The client may hold its body back until told to go on: the
            // body will be read now.
            if (http::expectsContinue(reader.headVersion(), head) &&
                !sendAll(fd, http::kContinueReply, sizeof http::kContinueReply - 1))
                return false;
        }
        bool more;
        if (step == Step::NeedHead) {
            // Waiting for a head, the connection may be closed to make room;
            // from the moment its bytes are taken in, no longer: the poll
            // that tells an idle connection sees them until then.
            if (!markReading(self, false)) return false;
            more = io::waitReadable(fd, deadline);
            if (more && !markReading(self, true)) return false;
            more = more && io::recvMore(fd, buffer, deadline);
        } else {
            // Chunks are read as they come; bytes past the last one stay for the next request.
            more = reader.chunked() ? io::recvMore(fd, buffer, deadline)
                                    : io::recvUntil(fd, buffer, reader.need(), deadline);
        }
        if (!more) {
            // A peer that leaves between requests is the normal end.
            if (step == Step::NeedBody) noteFailure("request dropped", "body cut short or late");
            else if (!buffer.empty()) noteFailure("request dropped", "head cut short or late");
            return false;
        }
        step = reader.next(buffer, req, version);
    }
    if (!judged && !claimForRequest(self, (step == Step::Ready || step == Step::Upgrade) && authorised(req)))
        return false;

    switch (step) {
    case Step::HeadTooLarge: {
        // Told, not dropped: a browser whose cookies outgrew the limit shows why.
        if (!markRefused(self)) return false;
        writeReply(fd, Response::error(431, "request head too large"), false, writing(false));
        closeGracefully(fd);
        return false;
    }
    case Step::BadRequestLine:
        noteFailure("request dropped", "malformed request line");
        return false;
    case Step::Upgrade:
        if (!hostAllowed(req) || !originAllowed(req) || !authorised(req)) {
            if (!markRefused(self)) return false;
            sendAll(fd, ws::kRefusedReply, sizeof ws::kRefusedReply - 1);
            closeGracefully(fd);
            return false;
        }
        {
            // Judged after the token, so that a stranger learns nothing but the fixed refusal.
            Response refused;
            if (!ws::handshakeAcceptable(req, version, refused)) {
                if (!markRefused(self)) return false;
                writeReply(fd, refused, false, writing(false));
                closeGracefully(fd);
                return false;
            }
        }
        io::setTimeout(fd, SO_RCVTIMEO, 0);
        handleWebSocket(fd64, req);
        return false;
    case Step::BodyTooLarge: {
        if (!markRefused(self)) return false;
        std::string out = http::bodyTooLargeReply(req.method == "HEAD");
        sendAll(fd, out.data(), out.size());
        closeGracefully(fd);
        return false;
    }
    case Step::BadChunk:
    case Step::BothLengths:
    case Step::UnknownCoding:
    case Step::BadFieldLine:
    case Step::BadLength:
    case Step::CodingInOldVersion:
        // Where this request's body ends is unknown: nothing after it can be read.
        if (!markRefused(self)) return false;
        writeReply(fd, http::framingRefusal(step), false, writing(req.method == "HEAD"));
        closeGracefully(fd);
        return false;
    default:
        break;
    }

    Response res;
    // A body that came with its head is refused like one still awaited,
    // and its connection ends the same way. Chunks announce a body, even
    // an empty one.
    const bool bodyAnnounced = !req.body.empty() || req.headers.count("transfer-encoding") != 0;
    const bool refused = !judged && refusal(req, bodyAnnounced, res);
    if (refused && !markRefused(self)) return false;
    // A stranger past its share is turned away; its connection ends.
    bool crowded = false;
    if (!refused && !judged && (self->state.load() & Judging)) {
        bool gone = false;
        crowded = !admitStranger(self, pageMarked(req), gone);
        if (gone) return false;
        if (crowded) res = Response::error(503, "too many requests without the session token at once; try again later");
    }
    bool failed = false;
    if (!refused && !crowded) {
        try {
            dispatch(req, res);
        } catch (...) {
            failed = true;
            res = Response::error(500, "internal server error");
            if (failuresShown()) {
                try {
                    std::string request = req.method + " " + req.path;
                    noteThrown("handler failed", std::current_exception(), &request);
                } catch (...) {
                    // No memory for the note; the reply below goes out all the same.
                }
            }
        }
    }

    bool keep = http::keepAlive(version, req) && !failed && !crowded && !(refused && bodyAnnounced);
    const bool written = writeReply(fd, res, keep, writing(req.method == "HEAD"));
    uncount(*self);
    if (!written) {
        noteFailure("reply not sent", "", errno);
        return false;
    }
    if (!keep) {
        closeGracefully(fd);
        return false;
    }
    return releaseAfterRequest(self, !buffer.empty());
}

// ---- routes and the token ------------------------------------------------------------

void Server::route(std::string prefix, Handler handler, bool requireAuth) {
    routes.push_back(Route{std::move(prefix), std::move(handler), requireAuth});
    std::stable_sort(routes.begin(), routes.end(),
                     [](const Route& a, const Route& b) { return a.prefix.size() > b.prefix.size(); });
}

namespace {

// Equal texts, in a time that does not depend on where they differ (a
// guessing peer learns nothing from how fast it is refused).
bool sameSecret(const std::string& given, const std::string& secret) {
    unsigned char diff = given.size() == secret.size() ? 0 : 1;
    for (std::size_t i = 0; i < secret.size(); ++i)
        diff |= static_cast<unsigned char>(secret[i] ^ (i < given.size() ? given[i] : 0));
    return diff == 0;
}

}  // namespace

bool Server::pageMarked(const Request& req) const {
    if (pageMarker_.empty()) return false;
    auto c = req.headers.find("cookie");
    if (c == req.headers.end()) return false;
    // "name=value" pairs split at ';', blanks around them dropped.
    const std::string& line = c->second;
    bool marked = false;
    for (std::size_t start = 0; start <= line.size();) {
        std::size_t end = line.find(';', start);
        if (end == std::string::npos) end = line.size();
        std::size_t b = start, e = end;
        while (b < e && ksutil::isBlank(line[b])) ++b;
        while (e > b && ksutil::isBlank(line[e - 1])) --e;
        const std::size_t eq = line.find('=', b);
        if (eq < e && line.compare(b, eq - b, pageCookie_) == 0)
            marked |= sameSecret(line.substr(eq + 1, e - eq - 1), pageMarker_);
        start = end + 1;
    }
    return marked;
}

void Server::markPage(const Request& req, Response& res) const {
    if (pageMarker_.empty() || req.path.compare(0, 5, "/api/") == 0 || !authorised(req)) return;
    res.headers["Set-Cookie"] = pageCookie_ + "=" + pageMarker_ + "; Path=/; HttpOnly; SameSite=Strict";
    // A cache would hand the marker to whoever asks next.
    res.headers["Cache-Control"] = "no-store";
}

bool Server::authorised(const Request& req) const {
    if (token.empty()) return true;
    bool ok = false;
    auto p = req.params.find("token");
    if (p != req.params.end()) ok |= sameSecret(p->second, token);
    auto h = req.headers.find("x-kestrova-token");
    if (h != req.headers.end()) ok |= sameSecret(h->second, token);
    auto c = req.headers.find("cookie");
    if (c != req.headers.end()) {
        // The token after any "kestrova_token=" in the cookie line.
        const std::string& line = c->second;
        const std::string name = "kestrova_token=";
        for (std::size_t at = line.find(name); at != std::string::npos; at = line.find(name, at + 1)) {
            std::size_t v = at + name.size();
            if (line.size() - v >= token.size()) ok |= sameSecret(line.substr(v, token.size()), token);
        }
    }
    return ok;
}

// A page of another site can reach 127.0.0.1 under its own host name (DNS
// rebinding); its requests then carry that name. Requests without Host are
// judged as before.
bool Server::hostAllowed(const Request& req) const {
    auto it = req.headers.find("host");
    if (it == req.headers.end()) return true;
    std::string host = ksutil::lowerAscii(it->second);
    if (host.compare(0, 5, "[::1]") == 0) {
        host.erase(0, 5);
    } else {
        std::size_t colon = host.find(':');
        std::string name = host.substr(0, colon);
        if (name != "127.0.0.1" && name != "localhost") return false;
        host.erase(0, colon == std::string::npos ? host.size() : colon);
    }
    if (host.empty()) return true;
    return host[0] == ':' && host.size() > 1 && host.size() <= 6 &&
           host.find_first_not_of("0123456789", 1) == std::string::npos;
}

// A page from another site may send requests to 127.0.0.1 too; only our own
// page (or a client that sends no Origin at all) may use the API.
bool Server::originAllowed(const Request& req) const {
    auto it = req.headers.find("origin");
    if (it == req.headers.end()) return true;
    std::string own = "http://127.0.0.1:";
    http::appendDecimal(own, static_cast<std::uint64_t>(port.load()));
    return it->second == own;
}

namespace {

// A reply that holds or depends on the session token is never kept by a
// cache: every /api/ reply, and anything asked for with the token in its
// address (the page the window opens), whose cache record would hold it.
void keepOutOfCaches(const Request& req, Response& res) {
    if (req.path.compare(0, 5, "/api/") == 0 || req.params.count("token"))
        res.headers["Cache-Control"] = "no-store";
}

}  // namespace

bool Server::refusal(const Request& req, bool bodyAnnounced, Response& res) const {
    if (!hostAllowed(req)) {
        res = Response::error(403, "request for another host refused");
        keepOutOfCaches(req, res);
        return true;
    }
    if (req.path.compare(0, 5, "/api/") == 0 && !originAllowed(req)) {
        res = Response::error(403, "cross-origin request refused");
        keepOutOfCaches(req, res);
        return true;
    }
    // The first route that takes the path decides whether a token is needed.
    for (const Route& r : routes) {
        if (req.path.size() < r.prefix.size() || req.path.compare(0, r.prefix.size(), r.prefix) != 0) continue;
        if (r.requireAuth && !authorised(req)) {
            res = Response::error(401, "invalid or missing session token");
            keepOutOfCaches(req, res);
            return true;
        }
        break;
    }
    // Whatever it asks for, a body is only read from the user: no process
    // without the token makes the server wait for one.
    if (bodyAnnounced && !authorised(req)) {
        res = Response::error(401, "invalid or missing session token");
        keepOutOfCaches(req, res);
        return true;
    }
    return false;
}

// Runs after refusal has let the request through.
void Server::dispatch(const Request& req, Response& res) const {
    for (const Route& r : routes) {
        if (req.path.size() < r.prefix.size() || req.path.compare(0, r.prefix.size(), r.prefix) != 0) continue;
        if (r.requireAuth && !authorised(req)) {
            res = Response::error(401, "invalid or missing session token");
            keepOutOfCaches(req, res);
            return;
        }
        if (r.handler && r.handler(req, res)) {
            keepOutOfCaches(req, res);
            markPage(req, res);
            return;
        }
    }
    res = serveStatic(req);
    keepOutOfCaches(req, res);
    markPage(req, res);
}

}  // namespace ksnet
