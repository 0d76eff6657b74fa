// Pseudo-terminals for the terminal panel: each Terminal runs one command line
// on the slave side of a pty in a session of its own, hands its output over
// as valid UTF-8 chunks, takes keystrokes and window sizes, and reports the
// exit code once. The Manager keeps them under ids "term1", "term2", ...
//
// Threads: each terminal has a reader (output) and a waiter (exit code); the
// callbacks run on those threads. Input that the child does not take at once
// waits in a bounded queue with a writer thread of its own. Ending a terminal
// ends its whole session, jobs the shell put in other process groups and
// processes that outlived the shell included.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "output_room.h"
#include "proc.h"

namespace ksterm {

// How long a hung-up session gets to end before SIGKILL.
constexpr int kHangUpWaitMs = 1000;
// How long the waiter lets the reader finish before it reports the exit.
constexpr int kReaderFinishMs = 300;
// The reader's read buffer.
constexpr std::size_t kReadBuffer = 16384;

// What a terminal is asked to run.
struct SpawnOptions {
    std::string command;  // run as /bin/sh -c "exec " + command
    std::string cwd;      // "" keeps the program's current folder
    int32_t cols = 120;
    int32_t rows = 30;
    std::map<std::string, std::string> env;  // added to / replacing the inherited variables
};

// One pseudo-terminal with its child. Shared (reference counted); whoever
// drops the last reference destroys it, which ends the child's session and
// joins both threads.
struct Terminal {
    ksproc::UniqueFd fd;          // pty master; closed by cleanup
    std::atomic<int> pid{-1};     // child (session leader); -1 before start and once reaped
    std::thread reader;
    std::thread waiter;
    std::atomic<bool> running{false};
    std::atomic<bool> readerDone{false};
    std::atomic<bool> stopping{false};
    std::atomic<int> exitCode{-1};
    std::mutex writeMutex;        // guards the closing of the master (input goes through input_)
    std::string command;
    // The folder the child started in: the one asked for, or the fallback
    // when that could not be entered ("" keeps ours). Set by start.
    std::string startedIn;
    std::function<void(const std::string&)> onOutput;
    std::function<void(int)> onExit;
    // When set before start, the output is read only while it has room (it
    // becomes events).
    std::shared_ptr<ksproc::OutputRoom> room;

    // Set by the owner when nobody may be told any more (the program ends).
    std::atomic<bool> quiet{false};

    Terminal() = default;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    // terminate, then cleanup.
    ~Terminal();

    // Starts the child and both threads; false with `error` set when the pty
    // or a thread cannot be made, or the child cannot start (its command line
    // too long, or neither its folder nor the home folder can be entered).
    bool start(const SpawnOptions& options, std::string& error);
    // Queues the bytes for the master without waiting for the child to read
    // them (see ksproc::InputQueue); Closed once the terminal has ended.
    ksproc::InputResult write(const std::string& bytes);
    // Sets the window size (each side at least 2).
    void resize(int cols, int rows);
    // Ends the child's session: input still waiting for the child is
    // dropped, then SIGHUP to every process in it, up to kHangUpWaitMs for
    // them to end, then SIGKILL to what is left.
    void terminate();
    // terminate for many terminals at once, with one shared wait.
    static void terminateAll(const std::vector<Terminal*>& list);
    // Stops and joins the threads and closes the master. Only the destructor
    // calls it: nothing else may then use the terminal.
    void cleanup();

private:
    // Drops the input not yet read by the child; later writes are refused.
    void dropInput();
    void readLoop();
    void waitLoop();
    // The session id while the session may still hold processes of ours; -1
    // once it is known to be empty or its number belongs to someone else.
    int liveSession();

    int session_ = -1;                // the child's session id, kept after it is reaped
    unsigned long long leaderStart_ = 0;  // the leader's start time, to know the session is still ours
    std::atomic<bool> sessionGone_{false};
    ksproc::ExitWatch watch_;
    ksproc::UniqueFd wake_;           // eventfd, readable once cleanup began
    ksproc::InputQueue input_;        // keystrokes and pastes for the master; stopped before it closes
    std::mutex doneMutex_;            // guards nothing; pairs with doneCv_ for readerDone
    std::condition_variable doneCv_;
};

// Process ids of the live (not zombie) processes of a session.
using ksproc::sessionMembers;

class Manager {
public:
    using OutputCallback = std::function<void(const std::string& id, const std::string& chunk)>;
    using ExitCallback = std::function<void(const std::string& id, int code)>;

    Manager() = default;
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    // Ends every terminal left, telling nobody.
    ~Manager();

    // Starts a terminal and registers it; "" with `error` set on failure
    // (the id number is used up all the same). Output and exit may reach
    // onOutput and onExit before create returns. `startedIn` (when given)
    // receives the folder the child really started in.
    std::string create(const SpawnOptions& options, std::string& error, std::string* startedIn = nullptr);
    std::shared_ptr<Terminal> get(const std::string& id);
    // False only for an id not in the map; `result` (when given) receives
    // what became of the bytes.
    bool write(const std::string& id, const std::string& bytes, ksproc::InputResult* result = nullptr);
    bool resize(const std::string& id, int cols, int rows);
    // Removes the terminal and ends its child; when this held the last
    // reference, its exit has been reported on return. False for an unknown id.
    bool kill(const std::string& id);
    // Removes and ends every terminal, all hung up at once and given one
    // shared wait; safe to call more than once.
    void killAll();
    // (id, command) of every terminal, in id order.
    std::vector<std::pair<std::string, std::string>> list();

    // Where every terminal's output and exit go; set once by the owner
    // before the first create (a terminal keeps the ones it started with).
    OutputCallback onOutput;
    ExitCallback onExit;
    // The room every terminal's output waits for, as its events do; none
    // when null. Set once by the owner before the first create.
    std::shared_ptr<ksproc::OutputRoom> room;

    std::mutex mutex;  // guards terminals and nextId
    std::map<std::string, std::shared_ptr<Terminal>> terminals;
    int32_t nextId = 1;
};

// ---- shell integration ------------------------------------------------

// The private folder of the shell start-up files (<cache>/kestrova/shell,
// with a zsh subfolder), created when missing; "" when there is no cache
// folder of the user's own or it is not private to the user.
std::string integrationFolder();

// The command line and added variables of a shell terminal.
struct ShellLaunch {
    std::string command;
    std::map<std::string, std::string> env;
};

// The shell to run: the setting when not empty, else $SHELL, the login
// shell or /bin/bash when executable, else /bin/sh.
std::string chooseShell(const std::string& shellCommand);
// Chooses the shell and, for bash and zsh, writes the start-up files that
// load the user's own and mark prompts and exit codes.
ShellLaunch shellLaunch(const std::string& shellCommand);

}  // namespace ksterm
