#include "terminal.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "fdlimit.h"
#include "util.h"

namespace ksterm {

namespace {

// The pty window size holds 16-bit values.
constexpr int kMinSide = 2;
constexpr int kMaxSide = 65535;
constexpr int kPollMs = 250;

int clampSide(int v) { return v < kMinSide ? kMinSide : v > kMaxSide ? kMaxSide : v; }

winsize windowSize(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(clampSide(cols));
    ws.ws_row = static_cast<unsigned short>(clampSide(rows));
    return ws;
}

std::string systemError(int e) { return ksutil::errnoText(e); }

}  // namespace

// ---- Terminal ---------------------------------------------------------

Terminal::~Terminal() {
    terminate();
    cleanup();
}

bool Terminal::start(const SpawnOptions& options, std::string& error) {
    command = options.command;

    std::map<std::string, std::string> env = {
        {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"TERM_PROGRAM", "Kestrova"}};
    for (auto& kv : options.env) env[kv.first] = kv.second;
    // Never a shared folder such as /tmp, where a shell may read what others put.
    const std::string home = ksutil::homeDir();
    const std::string fallbackCwd = home.empty() ? "/" : home;

    auto fail = [&](int e) {
        error = "could not create a terminal: " + systemError(e);
        return false;
    };
    // A terminal holds its descriptors for as long as it runs: refused while
    // it would take what the server, the window and files need.
    ksproc::DescriptorClaim room;
    if (!room) {
        error = std::string("could not create a terminal: ") + ksproc::kTooManyOpenFiles;
        return false;
    }
    // The pty is opened close-on-exec in the same call, since other threads
    // fork too; the slave becomes the child's terminal after the fork.
    ksproc::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) return fail(errno);
    char slaveName[128];
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
        ::ptsname_r(master.get(), slaveName, sizeof slaveName) != 0)
        return fail(errno);
    ksproc::UniqueFd slave(::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) return fail(errno);
    winsize ws = windowSize(options.cols, options.rows);
    ::ioctl(master.get(), TIOCSWINSZ, &ws);
    ksproc::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return fail(errno);

    bool fellBack = false;
    std::string spawnError;
    const int child =
        ksproc::spawnInPty("exec " + options.command, options.cwd, fallbackCwd, env, slave.get(), fellBack, spawnError);
    if (child < 0) {
        error = "could not create a terminal: " + spawnError;
        return false;
    }
    startedIn = fellBack ? fallbackCwd : options.cwd;
    slave.reset();
    ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK);
    watch_.open(child);
    session_ = child;
    {
        ksproc::ProcStat stat;
        if (ksproc::readProcStat(child, stat)) leaderStart_ = stat.startTime;
    }
    fd = std::move(master);
    input_.open(fd.get());
    wake_ = std::move(wake);
    pid = child;
    running = true;
    try {
        reader = std::thread([this] { readLoop(); });
        waiter = std::thread([this] { waitLoop(); });
    } catch (const std::exception& e) {
        // No thread may be left behind: the destructor runs only for a
        // started terminal, so clean up here.
        error = std::string("could not create a terminal: ") + e.what();
        quiet = true;
        ksproc::endSessions({{child, child, nullptr}}, 0);
        if (!waiter.joinable()) {
            ksproc::reap(child);
            pid = -1;
            readerDone = true;
        }
        cleanup();
        running = false;
        return false;
    }
    return true;
}

void Terminal::readLoop() {
    std::vector<char> buf(kReadBuffer);
    ksutil::Utf8Stream text;
    std::string chunk;
    auto deliver = [&] {
        if (!chunk.empty() && onOutput && !quiet) onOutput(chunk);
        chunk.clear();
    };
    while (!stopping) {
        pollfd pfds[2] = {{fd.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        int r = ::poll(pfds, 2, kPollMs);
        if (r == 0 || (r < 0 && errno == EINTR)) continue;
        if (r < 0 || (pfds[1].revents & POLLIN)) break;
        if (room && !room->wait(wake_.get())) break;
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;  // EIO once the slave side has closed
        text.feed(buf.data(), size_t(n), chunk);
        deliver();
    }
    text.finish(chunk);
    deliver();
    {
        std::lock_guard<std::mutex> lock(doneMutex_);
        readerDone = true;
    }
    doneCv_.notify_all();
}

void Terminal::waitLoop() {
    const int p = pid.load();
    const int code = p > 0 ? ksproc::reap(p) : -1;
    pid = -1;
    exitCode = code;
    {
        // The last output normally goes out before the exit is reported.
        std::unique_lock<std::mutex> lock(doneMutex_);
        doneCv_.wait_for(lock, std::chrono::milliseconds(kReaderFinishMs), [this] { return readerDone.load(); });
    }
    running = false;
    if (onExit && !quiet) onExit(code);
}

ksproc::InputResult Terminal::write(const std::string& bytes) { return input_.push(bytes); }

void Terminal::dropInput() {
    input_.stop();
    // Also what the terminal holds for it but it has not read yet.
    std::lock_guard<std::mutex> lock(writeMutex);
    if (fd) ::tcflush(fd.get(), TCOFLUSH);
}

void Terminal::resize(int cols, int rows) {
    const int f = fd.get();
    if (f < 0) return;
    winsize ws = windowSize(cols, rows);
    ::ioctl(f, TIOCSWINSZ, &ws);
}

int Terminal::liveSession() {
    if (session_ <= 0 || sessionGone_) return -1;
    // After the leader was reaped its number may be given to a new process;
    // a different start time shows that this happened, so the session is gone.
    ksproc::ProcStat stat;
    if (pid.load() <= 0 && ksproc::readProcStat(session_, stat) && stat.startTime != leaderStart_) {
        sessionGone_ = true;
        return -1;
    }
    return session_;
}

void Terminal::terminate() { terminateAll({this}); }

void Terminal::terminateAll(const std::vector<Terminal*>& list) {
    std::vector<ksproc::SessionToEnd> sessions;
    std::map<int, Terminal*> bySession;
    for (Terminal* t : list) {
        // What waits for the program is dropped at once: it must not go on
        // reading while it is given time to hang up.
        t->dropInput();
        const int s = t->liveSession();
        if (s <= 0) continue;
        bySession[s] = t;
        sessions.push_back({s, t->pid.load(), &t->watch_});
    }
    if (sessions.empty()) return;
    for (int s : ksproc::endSessions(sessions, kHangUpWaitMs)) bySession[s]->sessionGone_ = true;
}

void Terminal::cleanup() {
    stopping = true;
    if (wake_) {
        uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
    }
    input_.stop();
    if (waiter.joinable()) waiter.join();
    if (reader.joinable()) reader.join();
    std::lock_guard<std::mutex> lock(writeMutex);
    fd.reset();
}

// ---- Manager ----------------------------------------------------------

Manager::~Manager() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& entry : terminals) entry.second->quiet = true;
    }
    killAll();
}

std::string Manager::create(const SpawnOptions& options, std::string& error, std::string* startedIn) {
    std::string id;
    {
        std::lock_guard<std::mutex> lock(mutex);
        id = "term" + std::to_string(nextId);
        ++nextId;
    }
    auto terminal = std::make_shared<Terminal>();
    if (onOutput) terminal->onOutput = [id, output = onOutput](const std::string& chunk) { output(id, chunk); };
    if (onExit) terminal->onExit = [id, exit = onExit](int code) { exit(id, code); };
    terminal->room = room;
    if (!terminal->start(options, error)) return "";
    if (startedIn) *startedIn = terminal->startedIn;
    std::lock_guard<std::mutex> lock(mutex);
    terminals[id] = terminal;
    return id;
}

std::shared_ptr<Terminal> Manager::get(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = terminals.find(id);
    return it == terminals.end() ? nullptr : it->second;
}

bool Manager::write(const std::string& id, const std::string& bytes, ksproc::InputResult* result) {
    std::shared_ptr<Terminal> t = get(id);
    if (!t) return false;
    const ksproc::InputResult r = t->write(bytes);
    if (result) *result = r;
    return true;
}

bool Manager::resize(const std::string& id, int cols, int rows) {
    std::shared_ptr<Terminal> t = get(id);
    if (!t) return false;
    t->resize(cols, rows);
    return true;
}

bool Manager::kill(const std::string& id) {
    std::shared_ptr<Terminal> t;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = terminals.find(id);
        if (it == terminals.end()) return false;
        t = std::move(it->second);
        terminals.erase(it);
    }
    t->terminate();
    t.reset();  // the last reference joins the threads: the exit has been reported
    return true;
}

void Manager::killAll() {
    std::map<std::string, std::shared_ptr<Terminal>> taken;
    {
        std::lock_guard<std::mutex> lock(mutex);
        taken.swap(terminals);
    }
    if (taken.empty()) return;
    // All hung up at once with one shared wait, so closing many terminals
    // takes no longer than closing one.
    std::vector<Terminal*> list;
    for (auto& entry : taken) list.push_back(entry.second.get());
    Terminal::terminateAll(list);
    taken.clear();
}

std::vector<std::pair<std::string, std::string>> Manager::list() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& entry : terminals) out.emplace_back(entry.first, entry.second->command);
    return out;
}

}  // namespace ksterm
