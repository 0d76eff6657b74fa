// Waiting on facts: a bounded poll for something asynchronous to become true.
#pragma once

#include "allowance.h"

#include <chrono>
#include <thread>

namespace kstest {

// Checks `fact` until it holds or `timeoutMs` passes (checking every few
// milliseconds); true when it held. Tests wait with this, never with a bare
// sleep; the default allows for a busy machine and a sanitizer build.
template <typename F>
bool eventually(F&& fact, int timeoutMs = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (fact()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace kstest
