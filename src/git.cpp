#include "git.h"

#include "util.h"

#include <sys/stat.h>

namespace ksgit {

std::string discoverRoot(const std::string& folder) {
    std::string dir = ksutil::canonical(ksutil::toPosixPath(folder));
    if (dir.empty()) return "";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    for (;;) {
        std::string probe = dir == "/" ? "/.git" : dir + "/.git";
        struct stat st;
        // lstat: a .git that is a link still marks the top of a tree.
        if (::lstat(probe.c_str(), &st) == 0) return dir;
        if (dir == "/") return "";
        std::string parent = ksutil::dirName(dir);
        if (parent.empty() || parent == dir) return "";
        dir = parent;
    }
}

}  // namespace ksgit
