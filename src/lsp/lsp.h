// Language servers: the catalogue of servers the editor knows how to launch,
// the long-lived server processes that speak Content-Length framed JSON over
// their standard input and output, and the manager that holds one server per
// id and turns what they say into "lsp.message" and "lsp.exit" events.
#pragma once

#include "json.h"
#include "json_check.h"
#include "piped_child.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kslsp {

// ---- catalogue (lsp_catalog.cpp) -------------------------------------

// One way to launch a server: a program name (no folder) and its arguments.
struct Candidate {
    std::string command;
    std::vector<std::string> args;
};

// One catalogue row.
struct ServerSpec {
    std::string id;                     // key of routes, events and settings
    std::string name;                   // shown to the user
    std::vector<std::string> languages; // editor language ids it handles
    std::vector<Candidate> candidates;  // tried in order; may be empty
    std::string install;                // one-line install hint; may be empty
    std::string homepage;
};

// The fixed catalogue, built once on first use (thread-safe) and never changed.
const std::vector<ServerSpec>& knownServers();
// The first row whose id equals `id` bytewise, or null.
const ServerSpec* findServer(const std::string& id);
// Finds the first installed candidate of the row: on PATH, else in the usual
// per-user and system install folders. True with the quoted command line and
// the program's absolute path; false leaves both untouched. Reads HOME and
// PATH on every call.
bool resolve(const ServerSpec& spec, std::string& commandLine, std::string& programPath);

// ---- framing (lsp.cpp) -----------------------------------------------

// How much a reader asks for at once.
constexpr size_t kReadChunk = 65536;
constexpr size_t kErrorChunk = 8192;
// The error-output tail a server keeps, and how much of it the log shows.
constexpr size_t kLogCap = 16384;
constexpr size_t kRecentLog = 2000;
// Stop: time the server has to end after SIGTERM before SIGKILL, then the
// bound on waiting after SIGKILL.
constexpr int kStopGraceMs = 1000;
constexpr int kKillWaitMs = 2000;

// "Content-Length: N\r\n\r\n" followed by the body.
std::string frameMessage(const std::string& body);

// The longest header block, and the longest message body, a server may
// send. Far above real messages; beyond them the reader does not buffer.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxMessageBytes = 64u << 20;  // 64 MiB

// Splits a byte stream into message bodies, each one whole JSON text. A
// header block ends at its first empty line (lines end in CR LF, or LF
// alone). One bad frame costs at most itself: a block without a usable
// Content-Length (missing, empty, not only digits), a block over
// kMaxHeaderBytes without an end, and a body that is not whole JSON are
// each dropped and reported, and the reader goes on from the next
// "Content-Length" it finds, wherever it stands (inside a line, inside the
// dropped bytes). A body is refused as soon as its bytes cannot be JSON.
// Memory grows with the bytes that arrive, never with the length a header
// announces: a length over kMaxMessageBytes ends the stream (nothing after
// it is read), since the bytes it covers cannot be told from the next frame.
class FrameReader {
public:
    // Appends the bytes and hands over every complete body, in order.
    // onProblem gets a text for each dropped frame (false) and for a stream
    // given up (true).
    void feed(const char* data, size_t size, const std::function<void(std::string)>& onBody,
              const std::function<void(const std::string&, bool)>& onProblem);
    void feed(const char* data, size_t size, const std::function<void(std::string)>& onBody);
    // Bytes taken and not yet handed over or dropped.
    size_t pendingSize() const { return pending_.size(); }
    // Bytes of memory the buffer holds (capacity).
    size_t bufferBytes() const { return pending_.capacity(); }
    // True once the stream was given up.
    bool failed() const { return failed_; }

private:
    // Header: a header block is due at start_. Body: its body begins at
    // start_. Search: a frame was dropped; the next one is looked for.
    enum class Mode { Header, Body, Search };
    // Looks for the next frame from `from` on.
    void searchFrom(size_t from);
    // Lets go of the bytes before start_.
    void dropHandled();

    std::string pending_;
    Mode mode_ = Mode::Header;
    size_t start_ = 0;      // Header: the block's first byte; Body: the body's; Search: where to look next
    size_t lineStart_ = 0;  // Header: lines before this are not empty
    size_t lfFrom_ = 0;     // Header: [lineStart_, lfFrom_) holds no line end
    bool found_ = false;    // Header: the block was found by a search, so it must open with the length
    size_t length_ = 0;     // Body: the announced length
    size_t checked_ = 0;    // Body: bytes the syntax check has taken
    ksjson::SyntaxCheck check_;
    bool failed_ = false;
};

// ---- processes (lsp.cpp) ---------------------------------------------

// One language-server child. Shared through shared pointers; never copied;
// destroying it stops it.
struct Server {
    std::atomic<int> pid{-1};  // also its process group; -1 before start and once reaped
    std::atomic<bool> running{false};
    // Guards log.
    std::mutex logMutex;
    std::string log;  // the last kLogCap bytes of the child's stderr
    std::function<void(std::string)> onMessage;  // the body is handed over, not copied
    std::function<void(int)> onExit;
    // When set before start, the child's output is read only while it has
    // room (its messages become events).
    std::shared_ptr<ksproc::OutputRoom> room;

    Server() = default;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    // Runs "exec " + commandLine through the shell in folder cwd ("" keeps
    // ours), with the child in a process group of its own, and starts the
    // three threads. False with error set when no process could be made.
    bool start(const std::string& commandLine, const std::string& cwd,
               std::function<void(std::string)> messageCallback, std::function<void(int)> exitCallback,
               std::string& error);
    // Queues one framed message for the server's input without waiting;
    // Closed when the server is not running or its input failed.
    ksproc::InputResult send(const std::string& body);
    // Ends the child (stdin closed, SIGTERM to its group, SIGKILL after
    // kStopGraceMs) and the threads; no exit call follows. Repeatable.
    void stop();
    // The last kRecentLog bytes of log.
    std::string recentLog();
    // True while a descriptor to the child is open.
    bool pipesOpen() const { return child_.pipesOpen(); }

private:
    void onOutput(const char* data, size_t size);
    void onErrorOutput(const char* data, size_t size);
    void appendLog(const std::string& text);

    ksproc::PipedChild child_;
    FrameReader frames_;  // used by the output reader only
};

struct Manager {
    // Guards servers.
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Server>> servers;
    // Receives the "lsp.message" and "lsp.exit" event objects; when empty,
    // no events are made. Set once before any server starts.
    std::function<void(const ksjson::Json&)> onEvent;
    // The room the servers' output waits for, as their events do; none
    // when null. Set once before any server starts.
    std::shared_ptr<ksproc::OutputRoom> room;

    Manager() = default;
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    ~Manager();

    // Makes sure a server with that id runs: a running one is kept as it is;
    // otherwise starts customCommand unchanged when it is not empty, else the
    // catalogue row's resolved command line. False with error set.
    bool ensure(const std::string& id, const std::string& cwd, const std::string& customCommand, std::string& error);
    // Closed when there is no entry or its server is not running.
    ksproc::InputResult send(const std::string& id, const std::string& body);
    // Removes the entry and stops its server; no "lsp.exit" follows.
    void stop(const std::string& id);
    // Removes every server and stops them all side by side, so they share
    // one grace period. Repeatable.
    void stopAll();
    bool running(const std::string& id);
    // The entry's recent error output, or "".
    std::string log(const std::string& id);
};

}  // namespace kslsp
