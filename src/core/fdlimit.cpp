#include "fdlimit.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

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

std::mutex g_claimMutex;  // guards g_claimed
long g_claimed = 0;       // descriptors of children being started, not all open yet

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

DescriptorClaim::DescriptorClaim(long needed, long reserve) : needed_(needed) {
    const long limit = descriptorLimit();
    std::lock_guard<std::mutex> lock(g_claimMutex);
    // Counted under the lock, so two starts never both take the last room.
    if (limit != LONG_MAX && openDescriptors() + g_claimed + needed + reserve > limit) return;
    g_claimed += needed;
    granted_ = true;
}

DescriptorClaim::~DescriptorClaim() {
    if (!granted_) return;
    std::lock_guard<std::mutex> lock(g_claimMutex);
    g_claimed -= needed_;
}

}  // namespace ksproc
