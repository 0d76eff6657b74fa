// Keeping what cannot be used: a settings or state file that is damaged, or
// that is no file at all, is moved aside under a name no earlier copy holds.
#include "workspace.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util.h"

namespace ksws {

bool moveAside(const std::string& path, std::string& movedTo, int* err) {
    auto fail = [err](int e) {
        if (err) *err = e;
        return false;
    };
    for (int n = 0; n < kMaxAsideNames; ++n) {
        const std::string name = path + ".bad" + (n == 0 ? std::string() : "." + std::to_string(n));
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
            movedTo = name;
            return true;
        }
        int e = errno;
        if (e == EINVAL || e == ENOSYS) {
            // File systems without RENAME_NOREPLACE: link(2) refuses an
            // existing name just the same (a folder cannot be moved there).
            if (::link(path.c_str(), name.c_str()) == 0) {
                if (::unlink(path.c_str()) == 0) {
                    movedTo = name;
                    return true;
                }
                e = errno;
                // Two names of one file: a save would change the copy too.
                ::unlink(name.c_str());
                return fail(e);
            }
            e = errno;
        }
        if (e != EEXIST) return fail(e);
    }
    return fail(EEXIST);
}

bool notAFile(const std::string& path, std::string& what) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) return false;
        what = S_ISDIR(st.st_mode)                          ? "it is a folder"
               : S_ISFIFO(st.st_mode)                       ? "it is a named pipe"
               : S_ISSOCK(st.st_mode)                       ? "it is a socket"
               : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "it is a device"
                                                            : "it is not a regular file";
        return true;
    }
    const int e = errno;
    struct stat own;
    if (e == ENOENT || ::lstat(path.c_str(), &own) != 0) return false;
    what = e == ELOOP ? "it is a link that loops" : failureCause(e);
    return true;
}

}  // namespace ksws
