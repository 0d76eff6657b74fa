#include "github.h"

#include "git.h"
#include "proc.h"
#include "request.h"
#include "util.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ksgh {

namespace {

using ksjson::Json;

constexpr const char* kNotInstalled = "the GitHub CLI is not installed";
constexpr const char* kInstallSentence =
    "Install the GitHub CLI to see pull requests, issues and Actions runs here: winget install GitHub.cli";
constexpr const char* kNulInPath = "a path may not hold a NUL byte";
constexpr const char* kSignedOut = "Signed out of GitHub. Run `gh auth login` in a terminal.";

constexpr const char* kPullFields =
    "number,title,author,state,isDraft,createdAt,updatedAt,url,headRefName,baseRefName,additions,deletions,"
    "reviewDecision,statusCheckRollup,labels";
constexpr const char* kIssueFields = "number,title,author,state,createdAt,updatedAt,url,labels,comments";
constexpr const char* kRunFields =
    "databaseId,name,displayTitle,status,conclusion,event,headBranch,createdAt,updatedAt,url,workflowName";

bool runnable(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string search() {
    std::string found = ksutil::findOnPath("gh");
    if (!found.empty()) return found;
    std::vector<std::string> candidates = {"/home/linuxbrew/.linuxbrew/bin/gh"};
    // Without a home folder the home-relative place is skipped: a shared
    // folder such as /tmp is no place to look for a program to run.
    const std::string home = ksutil::homeDir();
    if (!home.empty()) candidates.push_back(home + "/.local/bin/gh");
    candidates.push_back("/usr/local/bin/gh");
    candidates.push_back("/snap/bin/gh");
    for (const std::string& c : candidates)
        if (runnable(c)) return c;
    return std::string();
}

std::atomic<uint32_t> g_runTimeoutMs{0};  // 0: each run's own

// What a gh run may print: outCap bytes of standard output (then gh is
// stopped), the last kErrorTail bytes of its error output.
ksproc::Result runGh(const std::string& program, const std::string& folder, const std::string& args,
                     uint32_t limitMs, size_t outCap = kJsonOutputCap) {
    ksproc::Options opt;
    opt.cwd = folder;
    opt.timeoutMs = runTimeoutMs(limitMs);
    opt.out = {outCap, ksproc::OverCap::Stop};
    opt.err = {kErrorTail, ksproc::OverCap::KeepTail};
    // gh runs git, which must not prompt either, nor act on another repository.
    ksgit::addGitEnvironment(opt);
    return ksproc::run(ksproc::quote(program) + " " + args, opt);
}

bool succeeded(const ksproc::Result& r) { return r.ok && r.exitCode == 0; }

std::string tooMuch(size_t cap) {
    return "gh printed more than " + std::to_string(cap >> 10) + " KiB, so it was stopped";
}

// gh's command as a reply names it: "gh pr list", "gh api", "gh".
std::string commandName(const std::string& args) {
    std::string name = "gh";
    size_t at = 0;
    for (int words = 0; words < 2 && at < args.size(); ++words) {
        size_t end = args.find(' ', at);
        if (end == std::string::npos) end = args.size();
        const std::string word = args.substr(at, end - at);
        if (word.empty() || word.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos) break;
        name += " " + word;
        at = end + 1;
    }
    return name;
}

// The interpreter named by a script's first line when it cannot be run,
// else "": the shell then says "not found" of a file that is there.
std::string missingInterpreter(const std::string& program) {
    int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    char head[256];
    ssize_t n;
    do {
        n = ::read(fd, head, sizeof head);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n < 2 || head[0] != '#' || head[1] != '!') return std::string();
    size_t at = 2;
    const size_t len = static_cast<size_t>(n);
    while (at < len && (head[at] == ' ' || head[at] == '\t')) ++at;
    size_t end = at;
    while (end < len && head[end] != ' ' && head[end] != '\t' && head[end] != '\n' && head[end] != '\r') ++end;
    const std::string interpreter(head + at, end - at);
    if (interpreter.empty() || ::access(interpreter.c_str(), X_OK) == 0) return std::string();
    return interpreter;
}

// Why gh could not be started, or "" when it was. The shell ends with 126
// for a file it cannot run and 127 for one it cannot find, which is also
// what a script whose interpreter is missing gives; gh itself uses neither.
std::string startProblem(const std::string& program, const ksproc::Result& r) {
    if (!r.ok) return std::string();
    if (!r.failedStart.empty()) return ksutil::validUtf8(r.failedStart);
    if (r.timedOut || r.stoppedAtCap || r.interrupted || (r.exitCode != 126 && r.exitCode != 127))
        return std::string();
    const std::string interpreter = missingInterpreter(program);
    if (!interpreter.empty()) return ksutil::validUtf8(program + ": its interpreter " + interpreter + " is missing");
    const std::string said = ksgit::errText(r);
    if (!said.empty()) return ksutil::validUtf8(said);
    return ksutil::validUtf8(program + " ended with code " + std::to_string(r.exitCode));
}

// Why a run of gh failed, when gh gave no answer of its own: it could not
// be started, printed past its cap, passed its time limit or was stopped
// by the program's end. "" when gh ended by itself.
std::string stopText(const std::string& program, const ksproc::Result& r, const std::string& args, uint32_t limitMs,
                     size_t outCap) {
    if (!r.ok) return r.err.empty() ? "could not run gh" : r.err;
    const std::string problem = startProblem(program, r);
    if (!problem.empty()) return "could not run gh: " + problem;
    if (r.stoppedAtCap) return tooMuch(outCap);
    if (r.timedOut)
        return commandName(args) + " timed out after " + std::to_string((runTimeoutMs(limitMs) + 999) / 1000) + " s";
    if (r.interrupted) return commandName(args) + " was stopped: " + ksproc::kShuttingDownError;
    return std::string();
}

// gh's own reason for a failed run: which signal ended it, else its error
// output (its last bytes, when it was long), else what it printed; "" when
// it said nothing. gh is no git: every line of its error output is its own.
std::string reasonOf(const std::string& args, const ksproc::Result& r) {
    const std::string signal = ksproc::signalEnding(commandName(args), r);
    if (!signal.empty()) return signal;
    const bool saidOnErr = !ksutil::trim(r.err).empty();
    const std::string said = ksgit::messageText(saidOnErr ? r.err : r.out, saidOnErr ? r.errCut : r.outCut);
    return ksutil::validUtf8(said);
}

// A run of gh whose output is text. With cutIsAnswer, output past outCap
// is not an error: what came before it is the (cut) answer.
bool runText(Locator& gh, const std::string& folder, const std::string& args, std::string& output,
             std::string& error, uint32_t limitMs, size_t outCap = kJsonOutputCap, bool cutIsAnswer = false) {
    const std::string program = gh.executable();
    if (program.empty()) {
        error = kNotInstalled;
        return false;
    }
    ksproc::Result r = runGh(program, folder, args, limitMs, outCap);
    if (succeeded(r) || (r.stoppedAtCap && cutIsAnswer)) {
        output = r.out;
        return true;
    }
    error = stopText(program, r, args, limitMs, outCap);
    if (error.empty()) error = reasonOf(args, r);
    if (error.empty()) error = "gh failed";
    return false;
}

bool runJson(Locator& gh, const std::string& folder, const std::string& args, Json& value, std::string& error) {
    const std::string program = gh.executable();
    if (program.empty()) {
        error = kNotInstalled;
        return false;
    }
    ksproc::Result r = runGh(program, folder, args, kJsonTimeoutMs);
    error = stopText(program, r, args, kJsonTimeoutMs, kJsonOutputCap);
    if (!error.empty()) return false;
    if (r.exitCode != 0) {
        error = reasonOf(args, r);
        if (error.empty()) error = "gh exited with code " + std::to_string(r.exitCode);
        return false;
    }
    const std::string text = ksutil::trim(r.out);
    if (text.empty()) {
        value = Json::array();
        return true;
    }
    // Not JSON, cut short or nested too deep: a list would show as nothing
    // at all, so the reader's reason is the error.
    bool ok = true;
    ksjson::ParseError why;
    value = Json::parse(text, &ok, &why);
    if (ok) return true;
    value = Json();
    error = "could not read gh's answer: " + why.text();
    return false;
}

Json list(Locator& gh, const std::string& folder, const std::string& args, std::string& error) {
    Json value;
    if (!runJson(gh, folder, args, value, error)) return Json::array();
    return value;
}

// Removes the file when it goes out of scope, on every path.
struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// Writes text to a new private file (mode 0600, exclusive create) in the
// temporary folder; "" when it could not be written whole (nothing is left).
std::string writeTempFile(const std::string& text) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = (tmp && *tmp) ? tmp : "/tmp";
    const std::string token = ksutil::randomToken(6);
    if (token.empty()) return std::string();
    const std::string path = dir + "/kestrova-pr-comment-" + token + ".md";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::string();
    bool ok = true;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        ::unlink(path.c_str());
        return std::string();
    }
    return path;
}

}  // namespace

uint32_t runTimeoutMs(uint32_t ownMs) {
    const uint32_t set = g_runTimeoutMs.load();
    return set ? set : ownMs;
}

void setRunTimeoutMs(uint32_t ms) { g_runTimeoutMs = ms; }

std::string Locator::executable() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!searched_) {
        path_ = search();
        searched_ = true;
    }
    return path_;
}

void Locator::forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    searched_ = false;
    path_.clear();
}

Availability check(Locator& gh) {
    Availability a;
    const std::string program = gh.executable();
    if (program.empty()) {
        a.message = kInstallSentence;
        return a;
    }
    a.installed = true;
    ksproc::Result v = runGh(program, "", "--version", kVersionTimeoutMs, kStatusOutputCap);
    if (succeeded(v)) {
        std::vector<std::string> words = ksutil::split(ksutil::trim(v.out), ' ');
        if (words.size() >= 3) a.version = words[2];
    }
    ksproc::Result s = runGh(program, "", "auth status", kAuthTimeoutMs, kStatusOutputCap);
    if (!succeeded(s)) {
        // Signed out is gh's own answer; a gh that never gave one says why.
        const std::string problem = startProblem(program, s);
        std::string why = stopText(program, s, "auth status", kAuthTimeoutMs, kStatusOutputCap);
        // A gh ended by a signal (killed, crashed) said nothing about signing in.
        if (why.empty()) why = ksproc::signalEnding("gh auth status", s);
        if (!problem.empty()) {
            a.message = "The GitHub CLI could not be started (" + problem + "). Check it with `gh --version` in a terminal.";
        } else if (!why.empty() && !s.stoppedAtCap) {
            // Megabytes of sign-in status are not believed: that counts as signed out.
            a.message = "Could not tell whether you are signed in to GitHub: " + why;
            if (a.message.back() != '.') a.message += '.';
        } else {
            a.message = kSignedOut;
        }
        return a;
    }
    a.authenticated = true;
    // gh writes its status to either output.
    const std::string text = s.out + s.err;
    const std::string marker = "account ";
    size_t at = text.find(marker);
    if (at != std::string::npos) {
        size_t from = at + marker.size();
        // The name ends at the next blank or line break.
        size_t end = text.find_first_of(" \t\r\n", from);
        a.account = ksutil::trim(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
    }
    return a;
}

Json pullRequests(Locator& gh, const std::string& folder, int limit, std::string& error) {
    return list(gh, folder,
                "pr list --state open --limit " + std::to_string(limit) + " --json " + ksproc::quote(kPullFields),
                error);
}

Json issues(Locator& gh, const std::string& folder, int limit, std::string& error) {
    return list(gh, folder,
                "issue list --state open --limit " + std::to_string(limit) + " --json " + ksproc::quote(kIssueFields),
                error);
}

Json runs(Locator& gh, const std::string& folder, int limit, std::string& error) {
    return list(gh, folder, "run list --limit " + std::to_string(limit) + " --json " + ksproc::quote(kRunFields), error);
}

std::string nameWithOwner(Locator& gh, const std::string& folder) {
    std::string error;
    return nameWithOwner(gh, folder, error);
}

std::string nameWithOwner(Locator& gh, const std::string& folder, std::string& error) {
    Json value;
    if (!runJson(gh, folder, "repo view --json nameWithOwner", value, error)) return std::string();
    return textMember(value, "nameWithOwner");
}

bool pullRequestDiff(Locator& gh, const std::string& folder, int number, size_t limit, std::string& diff,
                     std::string& head, std::string& title, std::string& error) {
    const std::string n = std::to_string(number);
    Json value;
    if (!runJson(gh, folder, "pr view " + n + " --json headRefOid,title", value, error)) return false;
    head = textMember(value, "headRefOid");
    title = textMember(value, "title");
    return runText(gh, folder, "pr diff " + n + " --color never", diff, error, kDiffTimeoutMs, limit, true);
}

bool postReviewComment(Locator& gh, const std::string& folder, int number, const std::string& commitId, const std::string& path,
                       int line, const std::string& body, std::string& url, std::string& error) {
    // The command line ends at a NUL: the shell would see a quote that is
    // never closed.
    if (path.find('\0') != std::string::npos) {
        error = kNulInPath;
        return false;
    }
    if (gh.executable().empty()) {
        error = kNotInstalled;
        return false;
    }
    std::string why;
    const std::string repo = nameWithOwner(gh, folder, why);
    if (repo.empty()) {
        error = "could not tell which GitHub repository this is";
        if (!why.empty()) error += ": " + why;
        return false;
    }
    RemoveOnExit file{writeTempFile(body)};
    if (file.path.empty()) {
        error = "could not write the comment to a temporary file";
        return false;
    }
    const std::string args = "api " + ksproc::quote("repos/" + repo + "/pulls/" + std::to_string(number) + "/comments") +
                             " -F body=@" + ksproc::quote(file.path) + " -f commit_id=" + ksproc::quote(commitId) +
                             " -f path=" + ksproc::quote(path) + " -F line=" + std::to_string(line) +
                             " -f side=RIGHT";
    std::string output;
    if (!runText(gh, folder, args, output, error, kCommentTimeoutMs)) return false;
    url = textMember(Json::parse(ksutil::trim(output)), "html_url");
    return true;
}

}  // namespace ksgh
