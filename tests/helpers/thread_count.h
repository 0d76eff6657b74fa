// The number of threads of this process, as /proc/self/task lists them.
#pragma once

#include <dirent.h>

namespace kstest {

inline int threadCount() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return -1;
    while (struct dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

}  // namespace kstest
