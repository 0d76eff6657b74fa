// Limits that make a write fail for a test: the process's file-size limit
// and a small file system mounted for one test.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>

namespace kstest {

// Limits the size of every file this process writes (the app under test
// runs in it), for as long as it lives; a write past the limit fails with
// EFBIG (the signal it would also raise is ignored meanwhile, as the
// program ignores it).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = old_;
        lim.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool ok() const { return ok_; }

private:
    struct rlimit old_ {};
    void (*old_handler_)(int) = SIG_DFL;
    bool ok_ = false;
};

// A mount made for one test, undone when the test ends.
struct ScopedMount {
    std::string at;
    std::string error;  // why the mount failed ("" when it is in place)
    ScopedMount(const std::string& source, const std::string& target, const char* type, unsigned long flags,
                const char* options = nullptr) {
        if (::mount(source.c_str(), target.c_str(), type, flags, options) == 0)
            at = target;
        else
            error = std::strerror(errno);
    }
    ~ScopedMount() {
        if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
    }
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;
};

// A folder made read-only for one test, as a read-only disk is: bound onto
// itself, then that mount made read-only (root writes past every mode, not
// past this).
struct ReadOnlyMount {
    std::string at;
    std::string error;  // why it is not in place ("" when it is)
    explicit ReadOnlyMount(const std::string& folder) {
        if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            error = std::strerror(errno);
            return;
        }
        at = folder;
        if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            error = std::strerror(errno);
    }
    ~ReadOnlyMount() {
        if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
    }
    ReadOnlyMount(const ReadOnlyMount&) = delete;
    ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;
};

// A small disk of its own (an ext4 image on a loop device) mounted on a
// folder for one test: a file system with its own top, as a USB drive or a
// second partition is, which a bind mount or tmpfs is not to GIO's Trash.
struct LoopDisk {
    std::string at;
    std::string error;  // why it is not in place ("" when it is)
    LoopDisk(const std::string& image, const std::string& folder, int mebibytes = 8) {
        const std::string size = std::to_string(mebibytes) + "M";
        const std::string make = "truncate -s " + size + " '" + image + "' && mkfs.ext4 -q -F -m 0 '" + image + "' >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) {
            error = "mkfs.ext4 failed";
            return;
        }
        if (std::system(("mount -o loop '" + image + "' '" + folder + "' 2>/dev/null").c_str()) != 0) {
            error = "no loop device";
            return;
        }
        at = folder;
    }
    ~LoopDisk() {
        // The loop device goes with the last use of the file system.
        if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
    }
    // Mounted read-only, or writable again.
    bool readOnly(bool on) const {
        return ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | (on ? MS_RDONLY : 0), nullptr) == 0;
    }
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;
};

// A mount a test needs: without the rights to make it the test is skipped,
// except in CI, where it fails.
#define KS_REQUIRE_MOUNT(mount)                                                                \
    do {                                                                                       \
        if (!(mount).error.empty()) {                                                          \
            const char* ci = std::getenv("CI");                                                \
            if (ci && std::string(ci) == "true") FAIL() << "no mount: " << (mount).error;      \
            GTEST_SKIP() << "no mount here: " << (mount).error;                                \
        }                                                                                      \
    } while (0)

}  // namespace kstest
