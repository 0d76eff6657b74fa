// File modes that hold for root too: while one of these lives, the thread
// that made it acts without root's power to read and write past a file's
// mode (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), and so does every thread it
// starts meanwhile (a server's, an application's). Tests run as root, who
// reads every file: a file the account may not read is made this way, with
// its mode. Only the effective rights go; the destructor takes them back.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kstest {

class WithoutFileRights {
public:
    WithoutFileRights() {
        if (!get(data_)) return;
        __user_cap_data_struct lowered[_LINUX_CAPABILITY_U32S_3];
        for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) lowered[i] = data_[i];
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        ok_ = set(lowered);
    }
    ~WithoutFileRights() {
        if (ok_) set(data_);
    }
    WithoutFileRights(const WithoutFileRights&) = delete;
    WithoutFileRights& operator=(const WithoutFileRights&) = delete;

    // The rights are gone (false: they could not be given up here, or this
    // thread never had them).
    bool ok() const { return ok_; }

private:
    static bool get(__user_cap_data_struct* data) {
        __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
        return ::syscall(SYS_capget, &head, data) == 0;
    }
    static bool set(__user_cap_data_struct* data) {
        __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
        return ::syscall(SYS_capset, &head, data) == 0;
    }

    __user_cap_data_struct data_[_LINUX_CAPABILITY_U32S_3] = {};
    bool ok_ = false;
};

}  // namespace kstest
