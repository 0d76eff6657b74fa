// Single instance: one running copy per user. A second start finds the
// running copy through a per-user lock file and hands it its command-line
// paths over a Unix-domain socket; the running copy listens on that socket
// once its window exists (kswin::Host::listenForInstances).
#pragma once

#include <string>
#include <vector>

namespace kswin {

// Path of the per-user socket: "$XDG_RUNTIME_DIR/kestrova-<uid>.sock" when
// that folder exists, else "/tmp/kestrova-<uid>.sock". The lock file lies
// beside it with the extension ".lock".
std::string instanceSocketPath();

// Main thread, at start-up, before any other thread exists. Takes the lock
// (false: this process is the running copy, the lock lasts until it ends) or
// sends the paths, made absolute against the current folder, to the running
// copy. True only when the running copy answered "ok"; the caller then exits.
bool forwardToExistingInstance(const std::vector<std::string>& paths);

}  // namespace kswin
