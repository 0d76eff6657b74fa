// Room for children's output: a level-triggered eventfd that the reader
// threads poll beside their own wake-ups.
#include "output_room.h"

#include "proc.h"

#include <cerrno>
#include <cstdint>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ksproc {

OutputRoom::OutputRoom() : fd_(::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK)) {}

OutputRoom::~OutputRoom() {
    if (fd_ >= 0) ::close(fd_);
}

void OutputRoom::behind(bool isBehind) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int before = behind_;
    behind_ += isBehind ? 1 : -1;
    if (behind_ < 0) behind_ = 0;
    if (fd_ < 0) return;
    // The count is 1 while there is room and 0 otherwise; only here, under
    // the lock, is it changed.
    if (before == 0 && behind_ > 0) {
        std::uint64_t count;
        (void)!::read(fd_, &count, sizeof count);
    } else if (before > 0 && behind_ == 0) {
        const std::uint64_t one = 1;
        (void)!::write(fd_, &one, sizeof one);
    }
}

bool OutputRoom::hasRoom() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return behind_ == 0;
}

bool OutputRoom::wait(int wakeFd) const {
    // Without its descriptor the room cannot be waited for: output is read
    // as it comes, as if nobody were behind.
    if (fd_ < 0) return true;
    const int shutdown = detail::stopper().wakeFd();
    for (;;) {
        pollfd fds[3] = {{wakeFd, POLLIN, 0}, {shutdown, POLLIN, 0}, {fd_, POLLIN, 0}};
        const int n = ::poll(fds, 3, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return true;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) return false;
        // Closing: nobody waits for a reader any more.
        if (fds[1].revents & POLLIN) return true;
        if (fds[2].revents & POLLIN) return true;
    }
}

}  // namespace ksproc
