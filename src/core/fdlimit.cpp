#include "fdlimit.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ksproc {

namespace {

// Written once by raiseDescriptorLimit before children are started; read
// by every start of a child (before its fork).
std::atomic<bool> g_raised{false};
rlimit g_childLimit{};

// The highest soft limit the kernel takes (fs.nr_open); a hard limit of
// "unlimited" cannot be given as the soft one.
rlim_t kernelMaximum() {
    rlim_t most = 1048576;
    int fd = ::open("/proc/sys/fs/nr_open", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return most;
    char buf[32] = {0};
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n > 0) {
        unsigned long long value = std::strtoull(buf, nullptr, 10);
        if (value > 0) most = rlim_t(value);
    }
    return most;
}

}  // namespace

void raiseDescriptorLimit() {
    static std::atomic<bool> once{false};
    if (once.exchange(true)) return;
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    rlim_t wanted = lim.rlim_max;
    if (wanted == RLIM_INFINITY) wanted = kernelMaximum();
    if (lim.rlim_cur != RLIM_INFINITY && wanted <= lim.rlim_cur) return;
    const rlimit original = lim;
    lim.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    g_childLimit = original;
    g_raised.store(true, std::memory_order_release);
}

bool childDescriptorLimit(rlimit& out) {
    if (!g_raised.load(std::memory_order_acquire)) return false;
    out = g_childLimit;
    return true;
}

long descriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > rlim_t(LONG_MAX))
        return LONG_MAX;
    return long(lim.rlim_cur);
}

long openDescriptors() {
    int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return errno == EMFILE || errno == ENFILE ? descriptorLimit() : 0;
    // getdents64 straight away: no allocation, one call per few hundred entries.
    alignas(8) char buf[16384];
    long count = 0;
    for (;;) {
        long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
            std::uint16_t reclen;
            std::memcpy(&reclen, buf + at + 16, sizeof reclen);
            const char* name = buf + at + 19;
            if (name[0] != '.') ++count;
            at += reclen;
        }
    }
    ::close(dir);
    return count > 0 ? count - 1 : 0;  // the folder's own descriptor is listed too
}

namespace {

std::mutex g_claimMutex;  // guards g_claimed and g_awaiting
std::condition_variable g_roomMade;  // a claim stopped waiting for room
long g_claimed = 0;  // descriptors of children being started, not all open yet
int g_awaiting = 0;  // claims waiting for descriptors let go of to close

std::mutex g_reclaimMutex;  // guards g_reclaimers, g_nextReclaimer and g_reclaiming
std::condition_variable g_reclaimDone;
std::map<int, DescriptorReclaimer> g_reclaimers;
int g_nextReclaimer = 1;
int g_reclaiming = 0;  // calls of reclaimers in progress

// Asks the reclaimers for `wanted` descriptors, outside every lock of ours;
// how many they let go of.
long reclaim(long wanted) {
    std::vector<DescriptorReclaimer> reclaimers;
    {
        std::lock_guard<std::mutex> lock(g_reclaimMutex);
        for (const auto& r : g_reclaimers) reclaimers.push_back(r.second);
        ++g_reclaiming;
    }
    long released = 0;
    for (const auto& r : reclaimers) {
        if (released >= wanted) break;
        try {
            released += r(wanted - released);
        } catch (...) {
            // Nothing let go of there.
        }
    }
    {
        std::lock_guard<std::mutex> lock(g_reclaimMutex);
        --g_reclaiming;
    }
    g_reclaimDone.notify_all();
    return released;
}

// How many descriptors short a child of `needed` is now (g_claimMutex held).
long shortfallLocked(long limit, long needed, long reserve) {
    return openDescriptors() + g_claimed + needed + reserve - limit;
}

}  // namespace

bool descriptorsToSpare(long needed, long reserve) {
    const long limit = descriptorLimit();
    if (limit == LONG_MAX) return true;
    long claimed;
    {
        std::lock_guard<std::mutex> lock(g_claimMutex);
        claimed = g_claimed;
    }
    return openDescriptors() + claimed + needed + reserve <= limit;
}

void waitWhileRoomIsMade() {
    std::unique_lock<std::mutex> lock(g_claimMutex);
    // Bounded: every claim stops waiting within kReclaimWaitMs.
    g_roomMade.wait_for(lock, std::chrono::milliseconds(kReclaimWaitMs), [] { return g_awaiting == 0; });
}

int addDescriptorReclaimer(DescriptorReclaimer reclaimer) {
    std::lock_guard<std::mutex> lock(g_reclaimMutex);
    const int id = g_nextReclaimer++;
    g_reclaimers.emplace(id, std::move(reclaimer));
    return id;
}

void removeDescriptorReclaimer(int id) {
    if (id == 0) return;
    std::unique_lock<std::mutex> lock(g_reclaimMutex);
    g_reclaimers.erase(id);
    // A call that took it before the erase may still be running.
    g_reclaimDone.wait(lock, [] { return g_reclaiming == 0; });
}

DescriptorClaim::DescriptorClaim(long needed, long reserve) : needed_(needed) {
    const long limit = descriptorLimit();
    long missing;
    {
        std::lock_guard<std::mutex> lock(g_claimMutex);
        // Counted under the lock, so two starts never both take the last room.
        missing = limit == LONG_MAX ? 0 : shortfallLocked(limit, needed, reserve);
        if (missing <= 0) {
            g_claimed += needed;
            granted_ = true;
            return;
        }
        ++g_awaiting;
    }
    // Room is made only when all of it can be: a few connections closed
    // for a child that is refused all the same would help nobody.
    const bool released = reclaim(missing + kReclaimMargin) > 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReclaimWaitMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(g_claimMutex);
            const bool fits = shortfallLocked(limit, needed, reserve) <= 0;
            if (fits || !released || std::chrono::steady_clock::now() >= until) {
                --g_awaiting;
                if (fits) {
                    g_claimed += needed;
                    granted_ = true;
                }
                g_roomMade.notify_all();
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

DescriptorClaim::~DescriptorClaim() {
    if (!granted_) return;
    std::lock_guard<std::mutex> lock(g_claimMutex);
    g_claimed -= needed_;
}

}  // namespace ksproc
