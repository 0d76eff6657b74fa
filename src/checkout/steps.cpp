#include "steps.h"

#include "git.h"
#include "util.h"

#include <sys/stat.h>

namespace kscheckout {

bool succeeded(const ksproc::Result& r) { return r.ok && r.exitCode == 0; }

bool entryExists(const std::string& path) {
    struct stat st;
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

ksproc::Options cleanupOptions() {
    ksproc::Options o = ksgit::messageOptions(kCleanupMs);
    o.cleanup = true;
    return o;
}

std::set<std::string> pathSet(const std::string& output) {
    std::set<std::string> paths;
    for (const std::string& p : ksutil::split(output, '\0'))
        if (!p.empty()) paths.insert(p);
    return paths;
}

std::string someNames(const std::vector<std::string>& paths) {
    constexpr size_t kShown = ksgit::kConflictNamesShown;
    std::string text;
    for (size_t i = 0; i < paths.size() && i < kShown; ++i) text += (i ? ", " : "") + ksutil::validUtf8(paths[i]);
    if (paths.size() > kShown) text += " and " + std::to_string(paths.size() - kShown) + " more";
    return text;
}

std::string gitPath(const std::string& top, const std::string& name) {
    const ksproc::Result r = ksgit::git(top, "rev-parse --git-path " + ksproc::quote(name), cleanupOptions());
    const std::string path = succeeded(r) ? ksgit::firstLine(r.out) : std::string();
    if (path.empty() || path[0] == '/') return path;
    return top + "/" + path;
}

}  // namespace kscheckout
