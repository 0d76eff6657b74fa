// A long-lived child's pieces: the wake a stop sends to threads waiting on
// a pipe, the guard of a write to a pipe whose reader may be gone, and
// PipedChild, which owns one child started by spawnPiped (proc.h), its
// reader threads and its bounded input.
#pragma once

#include "output_room.h"
#include "proc.h"

namespace ksproc {

// ---- pieces of a long-lived child -------------------------------------

// A wake descriptor (an eventfd): turns readable once signalled and stays so.
// Threads that wait on a pipe also wait on it, so a stop can cut them short.
class Wake {
public:
    bool open();
    void signal() const;
    void reset() { fd_.reset(); }
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

// Blocks SIGPIPE on this thread for a write to a pipe whose reader may be
// gone, and swallows the SIGPIPE that write raised; the write then fails
// with EPIPE instead of ending the process.
class PipeSignalGuard {
public:
    PipeSignalGuard();
    ~PipeSignalGuard();
    PipeSignalGuard(const PipeSignalGuard&) = delete;
    PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

private:
    sigset_t set_;
    sigset_t old_;
    bool wasPending_ = false;
};

// Writes everything to the non-blocking fd, waiting for room; false on a
// write error (EPIPE included, never a SIGPIPE) or once `wake` turns readable.
bool writeUnlessWoken(int fd, int wake, const char* data, size_t size);

// The periods of a stop: the child's input is closed, then it has
// inputGraceMs to end; then SIGTERM to its group and termGraceMs; then
// SIGKILL and up to killWaitMs. Members of the group that outlive the leader
// get the same SIGTERM, grace, SIGKILL.
struct StopPeriods {
    int inputGraceMs = 0;
    int termGraceMs = kTermGraceMs;
    int killWaitMs = kKillGraceMs;
};

// Reads of a piped child's standard output, and of its error output.
constexpr size_t kPipeOutChunk = 65536;
constexpr size_t kPipeErrChunk = 8192;

// One long-lived child started through /bin/sh with pipes, in a process
// group of its own, with a reader thread per output and a waiter thread.
//
// The waiter watches the leader without reaping it; once the leader ends,
// whatever is left of its group is ended (see StopPeriods), and only then is
// the leader reaped. The group id is the leader's pid, which cannot be given
// to anyone else while the leader is unreaped, so no signal of ours ever
// reaches a process that is not ours. Handlers run on the child's threads
// with no lock of the child held; they may write to it but must not stop it.
class PipedChild {
public:
    // Bytes as they arrive; a call with size 0 marks the end of the output.
    using DataHandler = std::function<void(const char* data, size_t size)>;
    struct Handlers {
        DataHandler onOut;
        DataHandler onErr;
        // The exit code (or 128 + signal) once the group is gone and the
        // leader reaped; called on every path, stop included.
        std::function<void(int)> onExit;
        // When set, both outputs are read only while it has room: output
        // that becomes events waits, in the child's pipe, for a reader of
        // them that fell behind. A stop ends the wait.
        std::shared_ptr<OutputRoom> room;
    };

    PipedChild() = default;
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;
    ~PipedChild() { stop(); }

    // Stops a previous child, then starts this one and its threads. False
    // with `error` set when no process (or thread) could be made, or when
    // the child could not start (see spawnPiped; failedInChild() then says so).
    // The child's environment: the inherited one without `unset`, with `env`.
    bool start(const std::string& command, const std::string& cwd, const std::map<std::string, std::string>& env,
               bool withStdin, const StopPeriods& periods, Handlers handlers, std::string& error,
               const std::set<std::string>& unset = {});
    // Queues one message for the child's input without waiting (see
    // InputQueue): an urgent one goes ahead of the messages not yet begun.
    InputResult send(const std::string& message, bool urgent = false) { return input_.push(message, urgent); }
    // Writes every byte to the child's input, waiting for room (one writer
    // at a time); false once the input is closed, on a broken pipe, or once
    // a stop began. For a writer thread of its own, as a one-shot run has;
    // never mixed with send.
    bool write(const char* data, size_t size);
    bool write(const std::string& text) { return write(text.data(), text.size()); }
    // Closes the child's input (after a write in progress); queued input is dropped.
    void closeInput();
    // The stop sequence with the periods given at start, or these (while the
    // program shuts down, see kShutdownGraceMs); then the threads are joined
    // and the descriptors closed. Any state, repeatable.
    void stop();
    void stop(const StopPeriods& periods);
    // The leader's pid while it is not reaped; -1 otherwise.
    int pid() const { return pid_.load(); }
    // After a failed start: the child could not enter its folder or run the shell.
    bool failedInChild() const { return failedInChild_; }
    // True while any descriptor to the child is open (between start and stop).
    bool pipesOpen() const;
    // Sends a signal to the child's group, unless the leader has been reaped
    // (then the group is gone). Safe from a handler.
    void signalGroup(int signal);

private:
    void stopLocked(const StopPeriods& periods);
    void pump(int fd, size_t chunk, const DataHandler& handler);
    void waitLoop();

    std::mutex lifeMutex_;   // serialises start and stop
    std::mutex writeMutex_;  // one write at a time; guards in_
    std::mutex reapMutex_;   // held while the group is signalled and while the leader is reaped
    UniqueFd in_, out_, err_;
    InputQueue input_;  // messages for in_; stopped before in_ closes
    Wake readerWake_;  // readers take what is in their pipe and end
    Wake writerWake_;  // a write waiting for room gives up
    ExitWatch watch_;
    StopPeriods periods_;
    std::atomic<int> sweepGraceMs_{0};
    Handlers handlers_;
    std::atomic<int> pid_{-1};
    bool reaped_ = true;  // guarded by reapMutex_
    std::thread outReader_, errReader_, waiter_;
    bool started_ = false;
    bool failedInChild_ = false;  // written by start, under lifeMutex_
};

}  // namespace ksproc
