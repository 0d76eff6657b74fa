// The local HTTP/1.1 + WebSocket server on 127.0.0.1: request parsing, the
// route table with its session-token check, static files with a memory
// cache, and event broadcast to WebSocket peers. The pure message functions
// are in net_http.h and net_ws.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "output_room.h"

namespace ksnet {

namespace http {
class RequestReader;
}

// Every limit of the server, in one place.
constexpr int kListenBacklog = 4096;
constexpr int kRecvTimeoutSec = 15;                  // an HTTP connection silent this long is dropped
constexpr int kRequestDeadlineSec = 60;              // a request's head and body, from its first byte, all within this
constexpr std::size_t kRecvChunk = 16384;            // one read while a head or a body arrives
constexpr std::size_t kMaxHeadBytes = 65536;         // buffered without a blank line before giving up
constexpr std::uint64_t kMaxBodyBytes = 67108864;    // largest accepted body, Content-Length or decoded chunks (64 MiB)
constexpr std::size_t kMaxChunkLineBytes = 4096;     // a chunk-size line, extensions included
constexpr std::size_t kInlineBodyBytes = 65536;      // body sent in the same send as its head
constexpr std::size_t kIoChunk = 65536;              // largest single send/recv call
constexpr int kGracefulTimeoutMs = 200;              // graceful close: drain time-out per read
constexpr int kGracefulDrainReads = 64;              // graceful close: at most this many reads
constexpr std::size_t kGracefulDrainChunk = 4096;    // graceful close: bytes per read
constexpr int kAcceptBackoffMs = 50;                 // pause after accept fails for lack of resources
constexpr int kMaxConnections = 512;                 // open connections; past it an idle one is closed
constexpr long kConnectionReserve = 64;              // descriptors a new connection leaves free for the window and files
constexpr std::uint64_t kMaxFrameBytes = 67108864;   // largest WebSocket frame payload (64 MiB)
// A WebSocket peer is judged by what it takes, not by what waits for it: a
// page on a busy machine may take nothing for seconds while it handles one
// message of tens of megabytes, and must keep its socket. Past kWsRoomBytes
// waiting for a peer, the children whose output makes the events are not
// read until it has caught up (ksproc::OutputRoom), so memory stays bounded
// without dropping anyone; only a peer that takes nothing for long goes.
constexpr int kWsStallSec = 60;                      // a peer that takes nothing this long while frames wait is closed
constexpr std::uint64_t kWsRoomBytes = 16777216;     // past this waiting (16 MiB) for a peer, children's output waits
constexpr std::size_t kWsWriteFrames = 64;           // frames handed to one writev
constexpr std::size_t kWsReadChunk = 16384;          // one read of a peer's frames
constexpr std::uint64_t kCacheCapBytes = 100663296;  // static-file cache: bytes of bodies (96 MiB)
constexpr int kSendStallSec = 30;                    // a reply the peer takes nothing of this long ends its connection
constexpr int kStalledReplySec = 5;                  // a stranger's reply taken nothing of this long may make room
constexpr int kProgressProbeMs = 250;                // how often a blocked reply looks whether its peer took bytes
constexpr int kJudgeWaitMs = 1000;                   // a new connection waits this long at most for requests being judged
constexpr std::size_t kSendFileChunk = 1048576;      // one sendfile call
constexpr std::size_t kPageMarkerBytes = 24;         // random bytes of the page's marker (48 hex digits)
constexpr char kPageCookiePrefix[] = "kestrova_page_";  // the marker's cookie name, the port follows

// One parsed request, handed to handlers read-only.
struct Request {
    std::string method;                         // as sent
    std::string path;                           // target before '?', URL-decoded
    std::string query;                          // raw text after the first '?'
    std::map<std::string, std::string> params;  // decoded query parameters
    std::map<std::string, std::string> headers; // lower-case names, trimmed values
    std::string body;                           // exactly Content-Length bytes, or the decoded chunks

    // The header's value, or "". The name must be lower-case.
    std::string header(const std::string& name) const;
    // The decoded query parameter, or "".
    std::string param(const std::string& name) const;
};

// An open file sent as a reply's body straight from the disk (sendfile),
// so that no copy of it is held in memory. Closes the file at the end.
struct FileBody {
    int fd = -1;
    std::uint64_t size = 0;
    FileBody(int fd_, std::uint64_t size_) : fd(fd_), size(size_) {}
    ~FileBody();
    FileBody(const FileBody&) = delete;
    FileBody& operator=(const FileBody&) = delete;
};

// The reply being built by a handler.
struct Response {
    int status = 200;
    std::string contentType = "application/json; charset=utf-8";
    std::string body;
    std::map<std::string, std::string> headers;  // extra header lines, sent in key order
    // In place of body, for files: a cached body shared by every reply that
    // sends it, or a file sent from the disk.
    std::shared_ptr<const std::string> sharedBody;
    std::shared_ptr<const FileBody> fileBody;

    std::uint64_t bodySize() const {
        return fileBody ? fileBody->size : sharedBody ? sharedBody->size() : body.size();
    }

    // 200 with the JSON content type and this (already serialised) body.
    static Response json(const std::string& body);
    // The failure reply {"ok":false,"error":<message>} with this status.
    static Response error(int status, const std::string& message);
};

// Percent-decoding of a URL part; '+' gives a space, malformed escapes stay.
std::string urlDecode(const std::string& text);
// The Content-Type under which a static file is served.
std::string mimeTypeFor(const std::string& path);

// One frame to a peer: its head and its payload. The payload of a broadcast
// is one text shared by every peer it goes to, never copied per peer.
struct OutFrame {
    std::shared_ptr<const std::string> payload;
    unsigned char head[10] = {};
    std::uint8_t headSize = 0;

    std::uint64_t size() const { return headSize + payload->size(); }
};

// One unfragmented, unmasked frame around the payload.
OutFrame makeFrame(int opcode, std::shared_ptr<const std::string> payload);

// One connected WebSocket peer. Producers (broadcasts, the peer's own
// replies) only queue whole frames; the peer's connection thread alone
// writes them, so one slow peer never holds anybody else up and the frames
// of one message never interleave.
struct WsConnection {
    int fd = -1;
    int wakeFd = -1;                 // eventfd: wakes the connection thread for new frames or a close
    std::atomic<bool> open{false};
    // Told while more than roomBytes wait for this peer; its server's own.
    std::shared_ptr<ksproc::OutputRoom> room;
    std::uint64_t roomBytes = kWsRoomBytes;
    std::atomic<std::uint64_t>* mostWaiting = nullptr;  // the server's record of the most bytes waiting
    std::mutex queueMutex;           // guards queue, queuedBytes, sentOfFront, behind, lastProgress and ending
    std::deque<OutFrame> queue;      // whole frames, oldest first
    std::uint64_t queuedBytes = 0;
    std::uint64_t sentOfFront = 0;   // bytes of the first frame already written
    bool behind = false;             // counted in room as a reader behind
    std::chrono::steady_clock::time_point lastProgress;  // the last time the peer took bytes (or the queue was empty)
    bool ending = false;             // a close was answered: nothing more is queued
    std::mutex closeMutex;           // closing vs. the connection thread's final close

    WsConnection() = default;
    ~WsConnection();
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;

    // Queues one whole frame, whatever waits: a peer is never dropped for
    // what others produce (see kWsRoomBytes). False when the peer is closed.
    bool enqueue(OutFrame frame);
    // One unfragmented, unmasked frame, queued.
    void sendFrame(int opcode, const void* data, std::uint64_t length);
    // Bytes not yet written (queueMutex held).
    std::uint64_t unsentBytes() const { return queuedBytes - sentOfFront; }
    // Tells the room whether this peer is behind now (queueMutex held).
    void judgeRoom();
    // Shuts the socket down, once; the connection thread closes it later.
    void close();
};

class Server {
public:
    using Handler = std::function<bool(const Request&, Response&)>;

    struct Route {
        std::string prefix;
        Handler handler;
        bool requireAuth = true;
    };

    struct CachedFile {
        std::uint64_t size = 0;
        std::uint64_t mtimeNs = 0;
        std::shared_ptr<const std::string> body;
    };

    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on 127.0.0.1:port (0 = any free port); the bound port, 0 on
    // failure. With a token, draws the page's marker for this run.
    int start(int port);
    // Closes the listener and every connection and joins every server thread.
    // Repeatable.
    void stop();

    // Registers a handler for a path prefix; longest prefix is tried first.
    void route(std::string prefix, Handler handler, bool requireAuth);
    // The session-token test (query "token", header "x-kestrova-token" or the
    // cookie "kestrova_token").
    bool authorised(const Request& req) const;

    // Whether the request carries this run's page marker: the cookie that
    // the reply to a request with the token sets (outside /api/). The
    // marker opens nothing; it only lets the page's own requests without
    // the token (its scripts, styles and images) be answered beside the
    // strangers' share (pageShare()). Cookies reach every port of
    // 127.0.0.1, so the token itself is never put in one.
    bool pageMarked(const Request& req) const;

    // Sends one text message to every open WebSocket peer, from any thread.
    // The text becomes the frame's payload as it is, shared by every peer.
    void broadcast(std::string text);

    // The reply for a request that no route took: a file below staticRoot.
    Response serveStatic(const Request& req) const;
    // The reply for one file below a folder (containment, ETag, 304, cache).
    Response serveFile(const Request& req, const std::string& root, const std::string& rel) const;

    // Handshake and frame loop of one upgraded connection; false when no
    // handshake took place. The caller closes the socket afterwards.
    bool handleWebSocket(std::uint64_t fd, const Request& req);

    // Fields. staticRoot and token are set by the owner before start.
    mutable std::mutex cacheMutex;
    mutable std::map<std::string, CachedFile> cache;
    mutable std::uint64_t cacheBytes = 0;
    mutable std::uint64_t cacheFills = 0;  // reads of a file into memory, for tests
    // Files being read into the cache now: one read per file at a time, the
    // other requests for it wait on cacheFilled for that copy.
    mutable std::set<std::string> cacheFilling;
    mutable std::condition_variable cacheFilled;
    std::int64_t listenFd = -1;
    std::atomic<int> port{0};
    std::atomic<bool> running{false};
    std::thread acceptThread;
    std::string staticRoot;
    std::string token;
    // A reply the peer takes nothing of for this long ends its connection
    // (the HTTP sockets' send time-out, applied as each connection starts);
    // tests lower it. WebSocket peers have wsStallMs.
    std::atomic<int> sendStallMs{kSendStallSec * 1000};
    // A WebSocket peer that takes nothing for this long while frames wait
    // for it is closed, and the children's output it held goes on; tests
    // lower it.
    std::atomic<int> wsStallMs{kWsStallSec * 1000};
    // Past this many bytes waiting for a peer, the children's output waits
    // (a peer joining takes the value then); tests may change it.
    std::atomic<std::uint64_t> wsRoomBytes{kWsRoomBytes};
    // The room of the children whose output makes the events: the reader
    // threads of their owners wait on it.
    const std::shared_ptr<ksproc::OutputRoom> room = std::make_shared<ksproc::OutputRoom>();
    // The most bytes that ever waited for one peer, for tests.
    std::atomic<std::uint64_t> wsMostWaiting{0};
    // A request whose head and body have not all arrived this long after
    // its first byte ends its connection, however the bytes trickle in;
    // tests lower it.
    std::atomic<int> requestDeadlineMs{kRequestDeadlineSec * 1000};
    // The most connections open at once; tests lower it.
    std::atomic<int> maxConnections{kMaxConnections};
    // A reply to a stranger that its peer has taken nothing of for this
    // long may be ended to make room; tests lower it.
    std::atomic<int> stalledReplyMs{kStalledReplySec * 1000};
    // How many requests without the token may be answered at once: three
    // quarters of maxConnections, so that the rest is always left for the
    // user (and for connections that have not spoken yet).
    int strangerShare() const;
    // How many requests without the token may be answered at once when the
    // one asking carries the page's marker: seven eighths of
    // maxConnections. The page's files get in while strangers hold their
    // share, and a flood that has learnt the marker still leaves an eighth
    // for the user's requests.
    int pageShare() const;
    std::vector<Route> routes;
    std::mutex clientsMutex;
    std::vector<std::weak_ptr<WsConnection>> clients;

    // What a connection is doing, whether it has shown the session token
    // (Trusted, added to the state) and whether its last request was
    // refused (Refused, added), to choose one to close when connections or
    // descriptors run short. Any local process can connect without the
    // token, so the first to go are those refused (401, 403, a framing or
    // size refusal, a stranger past its share), even while the refusal is
    // written; then those that have sent nothing yet, or only part of their
    // first head; then a stranger's between requests; then a stranger's
    // whose reply its peer has taken nothing of for stalledReplyMs (the
    // longest stalled first); only then the user's between requests. Any
    // other connection whose request is being answered (Busy: a public file
    // or route without the token being read, a handler, a body arriving, a
    // WebSocket) never goes. Oldest first within each. A connection whose
    // thread is taking in bytes (Reading, added to the state) is never
    // closed: a head it has read is about to make it a request. Requests of
    // strangers being answered at once are held to strangerShare() (those
    // with the page's marker to pageShare()), so a flood of them that do
    // read leaves room for the user too; a stranger's
    // request is Judging (added to Busy) until it is let in or refused. The
    // user's connections between requests go only when no stranger can, and
    // not while a request that may prove a stranger's is being judged (a
    // newcomer waits kJudgeWaitMs at most for that).
    enum ConnectionState : int {
        Fresh = 0,
        Waiting = 1,
        Busy = 2,
        Evicted = 3,
        Trusted = 4,
        Reading = 8,
        Refused = 16,
        Judging = 32,
    };
    struct Worker {
        std::thread thread;
        int fd = -1;
        bool finished = false;
        std::atomic<int> state{Fresh};  // Evicted only under workersMutex, by evictIdle
        // While a reply is written: when its peer last took any of it
        // (steady-clock milliseconds); 0 otherwise.
        std::atomic<std::int64_t> progressMs{0};
        // A stranger's request let in and not yet ended: counted in
        // strangersAnswered_.
        std::atomic<bool> counted{false};
    };
    std::mutex workersMutex;
    std::vector<std::unique_ptr<Worker>> workers;

private:
    void acceptLoop();
    void serveConnection(std::uint64_t fd, Worker* self);
    bool serveOne(std::uint64_t fd, std::string& buffer, http::RequestReader& reader, Worker* self);
    // Shuts the first connection down in the order above (workersMutex
    // held), the user's only when usersToo; false when there is none.
    bool evictIdle(bool usersToo = true);
    // Shuts the connection down if it is still in `state`.
    bool evict(Worker& w, int state);
    // The stranger whose reply has stalled longest, if any (workersMutex held).
    bool evictStalled(std::int64_t now, int stalledMs);
    // Whether a connection has a request read and not yet answered or
    // refused (workersMutex held).
    bool judging() const;
    // How many connections evictIdle could shut down, up to `most`
    // (workersMutex held).
    long idleCount(long most) const;
    // Shuts `wanted` connections down as evictIdle does, to give their
    // descriptors to a child being started, or none when there are fewer.
    long releaseIdle(long wanted);
    void dispatch(const Request& req, Response& res) const;
    bool originAllowed(const Request& req) const;
    bool hostAllowed(const Request& req) const;
    // Whether the request is refused before any handler runs (host, origin,
    // token of the first route that takes it, a body without the token);
    // fills the reply when so. It needs only the head.
    bool refusal(const Request& req, bool bodyAnnounced, Response& res) const;
    // Whether a stranger's request may be answered now: fewer than
    // strangerShare() others are (pageShare() when it carries the page's
    // marker), or a stalled one made way. Otherwise the connection is
    // marked refused; `gone` tells when it was closed meanwhile.
    bool admitStranger(Worker* self, bool marked, bool& gone);
    // Sets the page's marker on the reply to a request that shows the
    // token, outside /api/.
    void markPage(const Request& req, Response& res) const;
    // A stranger's request let in has ended (or its connection was closed).
    void uncount(Worker& w);
    void finishConnection(int fd, Worker* self);

    int reclaimerId_ = 0;  // registered with the descriptor reserve while running
    // Requests of strangers let in and not yet ended (Worker::counted).
    std::atomic<int> strangersAnswered_{0};
    // The page's marker cookie, name and random value; both empty without
    // a token. Set by start, read-only while running.
    std::string pageCookie_;
    std::string pageMarker_;
};

}  // namespace ksnet
