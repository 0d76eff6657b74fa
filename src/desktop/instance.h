// Single instance: one running copy per user. A second start finds the
// running copy through a per-user lock file and hands it its command-line
// paths over a Unix-domain socket; the running copy listens on that socket
// once its window exists (kswin::Host::listenForInstances).
#pragma once

#include <string>
#include <vector>

namespace kswin {

// Path of the per-user socket, in a folder only this user can enter:
// "$XDG_RUNTIME_DIR/kestrova-<uid>.sock" when that folder is ours alone,
// else "/tmp/kestrova-<uid>/kestrova-<uid>.sock" (the folder made owner-only
// and checked), else the same in "$XDG_CACHE_HOME/kestrova-<uid>/"; "" when
// none of them can be trusted. A running copy that had to take the cache
// folder is found there first, even once /tmp/kestrova-<uid> is free
// again. The lock file lies beside it with the extension ".lock".
std::string instanceSocketPath();

// Main thread, at start-up, before any other thread exists. Takes the lock
// (false: this process is the running copy, the lock lasts until it ends) or
// sends the paths, made absolute against the current folder, to the running
// copy. True only when the running copy answered "ok"; the caller then exits.
bool forwardToExistingInstance(const std::vector<std::string>& paths);

}  // namespace kswin
