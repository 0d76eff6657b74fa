// Waiting on facts: a bounded poll for something asynchronous to become
// true, and its counterpart, a short watch that something does not happen.
#pragma once

#include "allowance.h"

#include <chrono>
#include <thread>
#include <utility>

namespace kstest {

// Checks `fact` until it holds or `timeoutMs` passes (checking every few
// milliseconds, or every `everyMs` where a check is costly, as a request);
// true when it held. Tests wait with this, never with a bare
// sleep, and on the default deadline: it allows for a busy machine and a
// sanitizer build, and costs nothing when the fact holds early.
template <typename F>
bool eventually(F&& fact, int timeoutMs = kWaitMs, int everyMs = 5) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (fact()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
    }
}

// True when `fact` stays false for the whole of `quietMs`: the short watch
// that shows something does not happen.
template <typename F>
bool staysFalse(F&& fact, int quietMs = kQuietMs) {
    return !eventually(std::forward<F>(fact), quietMs);
}

}  // namespace kstest
