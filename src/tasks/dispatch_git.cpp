#include "dispatch_git.h"

#include "dispatch.h"
#include "git.h"
#include "util.h"

namespace ksdispatch {

bool succeeded(const ksproc::Result& r) { return r.ok && r.exitCode == 0; }

bool safeRef(const std::string& ref) { return !ref.empty() && ref[0] != '-'; }

std::string gitLine(const std::string& first, const std::string& second) {
    return ksutil::validUtf8(firstLine(first.empty() ? second : first));
}

std::string unfinished(const ksproc::Result& r) {
    if (r.timedOut) return "git did not answer in time";
    return gitLine(r.err, r.out);
}

ksproc::Options plainOptions(uint32_t timeoutMs) {
    ksproc::Options o;
    o.timeoutMs = timeoutMs;
    o.out = {ksgit::kGitOutputCap, ksproc::OverCap::Stop};
    o.err = {ksgit::kGitTextTail, ksproc::OverCap::KeepTail};
    return o;
}

void stageAll(const std::string& directory, const ksproc::Options& options, const std::string& settings) {
    ksgit::git(directory, settings + "add -A -- . " + ksgit::saveTempExclusion(), options);
}

}  // namespace ksdispatch
