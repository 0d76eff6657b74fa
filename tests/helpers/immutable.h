// Files and folders that even root may not change: the immutable attribute
// (what `chattr +i` sets). Tests run as root, who ignores file modes, so a
// read-only store or a folder nobody may write is made this way. Not every
// file system or container allows it: callers skip what needs it when
// setImmutable gives false. TempDir clears the attribute before it removes
// its folder.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kstest {

// Sets or clears a flag of path (FS_IMMUTABLE_FL, FS_APPEND_FL: what
// `chattr +i` and `chattr +a` set), links not followed at the last segment;
// false when that is not allowed here.
inline bool setFileFlag(const std::string& path, int flag, bool on) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | flag) : (flags & ~flag);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// Sets or clears the immutable attribute on path (a file or a folder).
inline bool setImmutable(const std::string& path, bool on) { return setFileFlag(path, FS_IMMUTABLE_FL, on); }

}  // namespace kstest
