#include "dispatch_git.h"

#include "dispatch.h"
#include "git.h"
#include "util.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>

namespace ksdispatch {

bool succeeded(const ksproc::Result& r) { return r.ok && r.exitCode == 0; }

bool entryExists(const std::string& path) {
    struct stat st;
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

bool safeRef(const std::string& ref) { return !ref.empty() && ref[0] != '-'; }

// Whether git ended on its own with exit code 1 (an answer, not a failure).
bool answeredOne(const ksproc::Result& r) {
    return r.ok && r.exitCode == 1 && !r.timedOut && !r.stoppedAtCap && !r.interrupted && !r.stoppedByReader;
}

// The submodules a .gitmodules declares: path -> name. source names it for
// git: the worktree's file by default, or "--blob <id>".
bool declaredSubmodules(const std::string& directory, std::map<std::string, std::string>& paths, std::string& error,
                        const std::string& source) {
    // No such file declares nothing, as git would answer.
    struct stat st;
    if (source == kWorktreeModules && ::lstat((directory + "/.gitmodules").c_str(), &st) != 0 && errno == ENOENT)
        return true;
    const std::string args = "config -z " + source + " --get-regexp " + ksproc::quote("^submodule\\..*\\.path$");
    const ksproc::Result r = ksgit::git(directory, args, kGitMs);
    // 1: no such file, or nothing declared.
    if (answeredOne(r)) return true;
    if (!succeeded(r)) {
        error = failureLine(r, false, args, kGitMs);
        return false;
    }
    // "submodule.<name>.path LF <path> NUL"
    for (const std::string& record : ksutil::split(r.out, '\0')) {
        const size_t lf = record.find('\n');
        if (lf == std::string::npos || lf + 1 >= record.size() || lf < 15) continue;
        paths[record.substr(lf + 1)] = record.substr(10, lf - 15);
    }
    return true;
}

// A path made absolute against folder, with its links resolved; "" when it
// names nothing.
std::string realPath(const std::string& folder, const std::string& path) {
    const std::string full = !path.empty() && path[0] == '/' ? path : folder + "/" + path;
    char* real = ::realpath(full.c_str(), nullptr);
    if (!real) return std::string();
    std::string out = real;
    std::free(real);
    return out;
}

ksproc::Options plainOptions(uint32_t timeoutMs) {
    ksproc::Options o;
    o.timeoutMs = timeoutMs;
    o.out = {ksgit::kGitOutputCap, ksproc::OverCap::Stop};
    o.err = {ksgit::kGitTextTail, ksproc::OverCap::KeepTail};
    return o;
}

namespace {
std::atomic<uint32_t> g_gitIdleLimitMs{0};
}  // namespace

uint32_t gitIdleLimitMs() {
    const uint32_t set = g_gitIdleLimitMs.load();
    return set ? set : kGitMs;
}

void setGitIdleLimitMs(uint32_t ms) { g_gitIdleLimitMs = ms; }

ksproc::Options longStepOptions(ksproc::Options base) {
    base.timeoutMs = gitIdleLimitMs();
    base.limitCountsIdleOnly = true;
    return base;
}

std::string longStepFailure(const ksproc::Result& r, const std::string& args) {
    if (!r.timedOut) return failureLine(r, false, args, gitIdleLimitMs());
    return "git " + args.substr(0, args.find(' ')) + " got no further for " +
           std::to_string((gitIdleLimitMs() + 999) / 1000) + " s, so it was stopped";
}

bool stageAll(const std::string& directory, const ksproc::Options& options, std::string& error,
              const std::string& settings) {
    const std::string args = "add -A --sparse -- . " + ksgit::saveTempExclusion();
    const ksproc::Result r = ksgit::git(directory, settings + args, options);
    if (succeeded(r)) return true;
    error = options.limitCountsIdleOnly ? longStepFailure(r, args) : failureLine(r, false, args, options.timeoutMs);
    return false;
}

}  // namespace ksdispatch
