// Runs a program as another local account would: a uid and gid that are not
// ours, with no supplementary groups. Tests that check what other users of
// the machine can read or reach use it; it needs the rights to change
// identity (the tests run as root in CI), and says so when it lacks them.
#pragma once

#include "allowance.h"

#include <string>
#include <vector>

namespace kstest {

// The uid and gid the other account runs as: not ours, not root, and with
// no account entry, so no file on the machine belongs to it.
constexpr unsigned kOtherUid = 54321;
constexpr unsigned kOtherGid = 54321;

// True when this process may run programs as the other account.
bool canActAsOtherAccount();

struct OtherRun {
    int status = -1;      // exit status, or -1 when it could not be run
    std::string out;      // what it printed on stdout (up to 1 MiB)
    std::string err;      // what it printed on stderr (up to 1 MiB)
};

// Runs argv (argv[0] looked up on PATH) as the other account, in the folder
// "/", with HOME=/nonexistent; waits up to timeoutMs, then ends it.
OtherRun runAsOtherAccount(const std::vector<std::string>& argv, int timeoutMs = kWaitMs);

// Another account that lies in wait in a folder of its own: each folder
// made there by someone else it renames away and puts its own
// in its place, a link to `linkTo` when that is given, else a folder open to
// all. It acts until it is destroyed. For what the program keeps: nothing it
// puts there may ever be used.
class FolderSwapper {
public:
    FolderSwapper(const std::string& folder, const std::string& linkTo);
    ~FolderSwapper();
    FolderSwapper(const FolderSwapper&) = delete;
    FolderSwapper& operator=(const FolderSwapper&) = delete;

    // It watches the folder (false: it could not start).
    bool ready() const { return ready_; }
    // The swaps made so far.
    int swaps();

private:
    int pid_ = -1;
    int control_ = -1;  // closed to end it
    int reports_ = -1;  // "r" once it watches, then a byte per swap
    bool ready_ = false;
    int swaps_ = 0;
};

}  // namespace kstest
