#include "dispatch_git.h"

#include "dispatch.h"
#include "git.h"
#include "util.h"

namespace ksdispatch {

bool succeeded(const ksproc::Result& r) { return r.ok && r.exitCode == 0; }

bool safeRef(const std::string& ref) { return !ref.empty() && ref[0] != '-'; }

std::string wholeFirstLine(const std::string& text, bool cut) {
    if (!cut) return ksutil::validUtf8(firstLine(text));
    const size_t lf = text.find('\n');
    return lf == std::string::npos ? std::string() : ksutil::validUtf8(firstLine(text.substr(lf + 1)));
}

std::string unfinished(const ksproc::Result& r) {
    if (r.timedOut) return "git did not answer in time";
    const std::string line = wholeFirstLine(r.err, r.errCut);
    return line.empty() ? wholeFirstLine(r.out, r.outCut) : line;
}

std::string failureLine(const ksproc::Result& r, bool outputFirst, const std::string& args, uint32_t timeoutMs) {
    const std::string stopped = ksgit::stopReason(r, args, timeoutMs);
    if (!stopped.empty()) return stopped;
    const std::string out = wholeFirstLine(r.out, r.outCut), err = wholeFirstLine(r.err, r.errCut);
    const std::string& line = outputFirst ? (out.empty() ? err : out) : (err.empty() ? out : err);
    if (!line.empty()) return line;
    const std::string command = "git " + args.substr(0, args.find(' '));
    if (!r.ok) return command + " could not start";
    return command + " exited with code " + std::to_string(r.exitCode);
}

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
