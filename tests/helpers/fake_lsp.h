// A fake language server of the tests' own, and checks on the process tree.
//
// The fake is the test program itself, started again with a marker argument:
// a start-up hook runs the fake and exits before the tests' main runs, so the
// fake needs nothing but the test binary.
//
//   echo [RECORD]  writes "started PID CWD\n" to stderr, then answers every
//                  framed message on stdin with the same body, framed;
//                  with RECORD, appends every byte read from stdin to that
//                  file. Ends at the end of its input.
#pragma once

#include <string>
#include <vector>

namespace kstest {

// A shell command line that starts the fake in the given mode (arguments
// quoted).
std::string fakeLspCommand(const std::string& mode, const std::vector<std::string>& args = {});

// Makes this process the reaper of orphaned descendants, so a grandchild
// left behind by a stopped child shows up in childPids().
void adoptOrphans();
// Processes whose parent is this process, zombies included.
std::vector<int> childPids();
// Ends and reaps every child of this process (clean-up after a failed check).
void killChildren();
// Reaps a process that became our child when its parent ended (after
// adoptOrphans), once it has ended; waits up to 10 s.
void reapOrphan(int pid);
// Waits until this process has no live child left, reaping the dead ones
// (call it only once everything that reaps its own children has stopped);
// false after timeoutMs.
bool noChildrenLeft(int timeoutMs = 10000);

// True while pid exists and is not a zombie.
bool processAlive(int pid);

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
public:
    EnvGuard() = default;
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);
    struct Saved {
        std::string name;
        bool had = false;
        std::string value;
    };
    std::vector<Saved> saved_;
};

}  // namespace kstest
