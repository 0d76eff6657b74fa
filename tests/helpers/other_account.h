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

}  // namespace kstest
