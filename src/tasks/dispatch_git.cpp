#include "dispatch_git.h"

#include "dispatch.h"
#include "git.h"
#include "util.h"

namespace ksdispatch {

bool succeeded(const ksproc::Result& r) { return r.ok && r.exitCode == 0; }

bool safeRef(const std::string& ref) { return !ref.empty() && ref[0] != '-'; }

ksproc::Options plainOptions(uint32_t timeoutMs) {
    ksproc::Options o;
    o.timeoutMs = timeoutMs;
    o.out = {ksgit::kGitOutputCap, ksproc::OverCap::Stop};
    o.err = {ksgit::kGitTextTail, ksproc::OverCap::KeepTail};
    return o;
}

bool stageAll(const std::string& directory, const ksproc::Options& options, std::string& error,
              const std::string& settings) {
    const std::string args = "add -A --sparse -- . " + ksgit::saveTempExclusion();
    const ksproc::Result r = ksgit::git(directory, settings + args, options);
    if (succeeded(r)) return true;
    error = failureLine(r, false, args, options.timeoutMs);
    return false;
}

}  // namespace ksdispatch
