// What git said, read for a reply: the one reader of git's messages that
// every route uses, the git routes' whole texts and the task manager's first
// lines alike.
#include "git.h"

#include "util.h"

namespace ksgit {

namespace {

std::string megabytes(size_t bytes) { return std::to_string((bytes + (size_t(1) << 20) - 1) >> 20) + " MiB"; }

// Why a run that was made could not run git at all (it could not enter its
// folder, say): "" otherwise. Nothing else says so: git never ran.
std::string startFailure(const ksproc::Result& r) { return ksutil::validUtf8(r.failedStart); }

// Whether a line lists a name below git's line: indented by a tab, or by
// spaces, as each of git's messages has it.
bool listed(const std::string& line) { return !line.empty() && (line[0] == '\t' || line[0] == ' '); }

}  // namespace

std::string messageText(const std::string& text, bool cut) {
    if (!cut) return ksutil::trim(text);
    const size_t nl = text.find('\n');
    const std::string trimmed = ksutil::trim(nl == std::string::npos || nl + 1 == text.size() ? text : text.substr(nl + 1));
    return trimmed.empty() ? trimmed : "[...]\n" + trimmed;
}

std::string errText(const ksproc::Result& r) {
    if (r.err.empty() && r.out.empty()) return startFailure(r);
    return !r.err.empty() ? messageText(r.err, r.errCut) : messageText(r.out, r.outCut);
}

std::string outText(const ksproc::Result& r) {
    if (r.err.empty() && r.out.empty()) return startFailure(r);
    return !r.out.empty() ? messageText(r.out, r.outCut) : messageText(r.err, r.errCut);
}

std::string stopReason(const ksproc::Result& r, const std::string& args, uint32_t timeoutMs) {
    const std::string command = "git " + args.substr(0, args.find(' '));
    if (r.timedOut) return command + " timed out after " + std::to_string((timeoutMs + 999) / 1000) + " s";
    if (r.stoppedAtCap) return command + " printed more than " + megabytes(r.outBytes) + ", so it was stopped";
    if (r.interrupted) return command + " was stopped: " + ksproc::kShuttingDownError;
    return std::string();
}

std::string failureText(const ksproc::Result& r, const std::string& args, uint32_t timeoutMs, bool outputFirst) {
    const std::string stopped = stopReason(r, args, timeoutMs);
    if (!stopped.empty()) return stopped;
    return outputFirst ? outText(r) : errText(r);
}

std::string firstLine(const std::string& text) {
    std::string t = ksutil::trim(text);
    const size_t lf = t.find('\n');
    if (lf != std::string::npos) t.erase(lf);
    return ksutil::trim(t);
}

std::string wholeFirstLine(const std::string& text, bool cut) {
    if (!cut) return ksutil::validUtf8(firstLine(text));
    const size_t lf = text.find('\n');
    return lf == std::string::npos ? std::string() : ksutil::validUtf8(firstLine(text.substr(lf + 1)));
}

std::string unfinished(const ksproc::Result& r) {
    if (r.timedOut) return "git did not answer in time";
    std::string line = wholeFirstLine(r.err, r.errCut);
    if (line.empty()) line = wholeFirstLine(r.out, r.outCut);
    return line.empty() ? startFailure(r) : line;
}

std::string failureLine(const ksproc::Result& r, bool outputFirst, const std::string& args, uint32_t timeoutMs) {
    const std::string stopped = stopReason(r, args, timeoutMs);
    if (!stopped.empty()) return stopped;
    const std::string out = wholeFirstLine(r.out, r.outCut), err = wholeFirstLine(r.err, r.errCut);
    const std::string& line = outputFirst ? (out.empty() ? err : out) : (err.empty() ? out : err);
    if (!line.empty()) return line;
    const std::string started = startFailure(r);
    if (!started.empty()) return started;
    const std::string command = "git " + args.substr(0, args.find(' '));
    if (!r.ok) return command + " could not start";
    return command + " exited with code " + std::to_string(r.exitCode);
}

std::string conflictLine(const ksproc::Result& r) {
    for (const std::string& line : ksutil::split(r.out, '\n'))
        if (ksutil::startsWith(line, "CONFLICT")) return ksutil::validUtf8(ksutil::trim(line));
    return std::string();
}

ksproc::Result withoutProgressNotes(const ksproc::Result& r) {
    // Notes of what git did before it stopped ("Created autostash: 1a2b3c4",
    // "Auto-merging a.txt") are no reason: without them the output may hold
    // none, and the reason is in the error output (a hook's).
    static const char* const kNotes[] = {"Created autostash: ", "Applied autostash.", "Auto-merging ", "Removing "};
    ksproc::Result reasons = r;
    if (r.outCut) return reasons;
    reasons.out.clear();
    for (const std::string& line : ksutil::split(r.out, '\n')) {
        bool note = false;
        for (const char* n : kNotes) note = note || ksutil::startsWith(line, n);
        if (!note) reasons.out += line + "\n";
    }
    if (ksutil::trim(reasons.out).empty()) reasons.out.clear();
    return reasons;
}

std::vector<std::string> namesBelow(const ksproc::Result& r, const std::string& line) {
    std::vector<std::string> names;
    for (const std::string* text : {&r.out, &r.err}) {
        bool listing = false;
        for (const std::string& each : ksutil::split(*text, '\n')) {
            if (listing && listed(each)) {
                const size_t start = each.find_first_not_of(" \t");
                if (start != std::string::npos) names.push_back(each.substr(start));
            } else if (listing) {
                break;
            } else {
                listing = ksutil::validUtf8(ksutil::trim(each)) == line;
            }
        }
        if (!names.empty()) break;
    }
    return names;
}

}  // namespace ksgit
