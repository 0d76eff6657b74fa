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

// Lines git writes along the way that say what it did or what it advises,
// never why it failed: a warning (core.autocrlf's about a file's line
// ends, say), a hint, and its notes of progress.
const char* const kNotePrefixes[] = {
    "warning: ", "hint: ", "Already up to date", "Already up-to-date", "Auto-merging ", "Created autostash: ",
    "Applied autostash.", "Removing ", "Updating ", "Fast-forward", "Merge made by ", "Trying really trivial",
    "Nope.", "Trying simple merge", "Simple merge did not work", "Rewinding the tree to pristine",
    "Trying merge strategy ", "From ", "On branch ", "Your branch is ",
};

bool isNote(const std::string& line) {
    for (const char* prefix : kNotePrefixes)
        if (ksutil::startsWith(line, prefix)) return true;
    return false;
}

// git's own error lines: the reason, wherever they stand.
bool errorLine(const std::string& line) {
    return ksutil::startsWith(line, "error: ") || ksutil::startsWith(line, "fatal: ");
}

// The whole lines of one output, trimmed and valid UTF-8, empty ones left
// out; when only its tail was kept, the line the cut fell in is none of
// git's.
std::vector<std::string> wholeLines(const std::string& text, bool cut) {
    std::vector<std::string> lines;
    size_t start = 0;
    if (cut) {
        const size_t lf = text.find('\n');
        if (lf == std::string::npos) return lines;
        start = lf + 1;
    }
    for (const std::string& each : ksutil::split(text.substr(start), '\n')) {
        std::string line = ksutil::trim(each);
        if (!line.empty()) lines.push_back(ksutil::validUtf8(line));
    }
    return lines;
}

// Why git failed, from its two outputs (`first` looked at before
// `second`): its first error line in either, else the first line that is
// no note (a hook's own words, say); "" when there is none.
std::string reasonOf(const std::vector<std::string>& first, const std::vector<std::string>& second) {
    for (const std::vector<std::string>* lines : {&first, &second})
        for (const std::string& line : *lines)
            if (errorLine(line)) return line;
    for (const std::vector<std::string>* lines : {&first, &second})
        for (const std::string& line : *lines)
            if (!isNote(line)) return line;
    return std::string();
}

// Whether an output holds a line that may be a reason.
bool holdsReason(const std::string& text, bool cut) {
    for (const std::string& line : wholeLines(text, cut))
        if (!isNote(line)) return true;
    return false;
}

}  // namespace

std::string messageText(const std::string& text, bool cut) {
    if (!cut) return ksutil::trim(text);
    const size_t nl = text.find('\n');
    const std::string trimmed = ksutil::trim(nl == std::string::npos || nl + 1 == text.size() ? text : text.substr(nl + 1));
    return trimmed.empty() ? trimmed : "[...]\n" + trimmed;
}

namespace {

// One output as the whole text of a message: the preferred one, unless it
// holds only notes and the other a reason.
std::string wholeText(const std::string& preferred, bool preferredCut, const std::string& other, bool otherCut) {
    const bool usePreferred =
        !preferred.empty() && (other.empty() || holdsReason(preferred, preferredCut) || !holdsReason(other, otherCut));
    return usePreferred ? messageText(preferred, preferredCut) : messageText(other, otherCut);
}

}  // namespace

std::string errText(const ksproc::Result& r) {
    if (r.err.empty() && r.out.empty()) return startFailure(r);
    return wholeText(r.err, r.errCut, r.out, r.outCut);
}

std::string outText(const ksproc::Result& r) {
    if (r.err.empty() && r.out.empty()) return startFailure(r);
    return wholeText(r.out, r.outCut, r.err, r.errCut);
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
    // The one that holds the reason first, then the other: git names the
    // files and says what it did in either ("f.txt: needs merge" on its
    // output, "Resolved 'f.txt' using previous resolution." on its errors).
    const std::string first = outputFirst ? outText(r) : errText(r);
    const bool outFirst = outputFirst ? first == messageText(r.out, r.outCut) : first != messageText(r.err, r.errCut);
    const std::string other = outFirst ? messageText(r.err, r.errCut) : messageText(r.out, r.outCut);
    if (first.empty() || other.empty() || other == first) return first.empty() ? other : first;
    return first + "\n" + other;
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
    const std::string line = reasonOf(wholeLines(r.err, r.errCut), wholeLines(r.out, r.outCut));
    return line.empty() ? startFailure(r) : line;
}

std::string failureLine(const ksproc::Result& r, bool outputFirst, const std::string& args, uint32_t timeoutMs) {
    const std::string stopped = stopReason(r, args, timeoutMs);
    if (!stopped.empty()) return stopped;
    const std::vector<std::string> out = wholeLines(r.out, r.outCut), err = wholeLines(r.err, r.errCut);
    const std::string line = outputFirst ? reasonOf(out, err) : reasonOf(err, out);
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
    ksproc::Result reasons = r;
    if (r.outCut) return reasons;
    reasons.out.clear();
    for (const std::string& line : ksutil::split(r.out, '\n')) {
        if (!isNote(ksutil::trim(line))) reasons.out += line + "\n";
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
