#include "claude_run.h"

#include "agent.h"
#include "util.h"

#include <cmath>

namespace {

// The tool rules, put right after " --print".
const char* toolFlags(ClaudeTools tools) {
    switch (tools) {
    case ClaudeTools::EditFiles:
        return " --permission-mode acceptEdits --disallowedTools Bash WebFetch WebSearch";
    case ClaudeTools::ReadOnly:
        break;
    }
    return " --disallowedTools Edit Write NotebookEdit Bash Task WebFetch WebSearch";
}

// Options of a Claude run: the prompt on standard input, bounded outputs.
ksproc::Options runOptions(const std::string& cwd, const std::string& prompt, uint32_t timeoutMs) {
    ksproc::Options o;
    o.cwd = cwd;
    o.input = prompt;
    o.timeoutMs = timeoutMs;
    // An answer past the cap is of no use: the program is stopped at once.
    o.out = {kClaudeOutputCap, ksproc::OverCap::Stop};
    return o;
}

// The sign-in status command may take a while to reach its server.
constexpr uint32_t kSignInTimeoutMs = 20000;

}  // namespace

ClaudeRequest::ClaudeRequest(const std::string& configuredCommand)
    : program(resolveClaudeCommand(configuredCommand)) {}

std::string ClaudeRequest::command() const {
    std::string line = ksagent::quoteArgument(program) + " --print" + toolFlags(tools);
    if (!model.empty()) line += " --model " + ksagent::quoteArgument(model);
    for (const std::string& dir : addDirs) line += " --add-dir " + ksagent::quoteArgument(dir);
    return line;
}

ClaudeAnswer ClaudeRequest::run() const {
    const ksproc::Result result = ksproc::run(command(), runOptions(cwd, prompt, timeoutMs));
    // What the shell says of a program a signal ended ("Segmentation fault")
    // is no reason: the signal is.
    const std::string signal = ksproc::signalEnding("Claude", result);
    ClaudeAnswer answer;
    if (!result.ok) {
        answer.error = result.err.empty() ? std::string("Claude could not start") : result.err;
    } else if (!result.failedStart.empty()) {
        // Worded as the other starts word it: what failed, then why.
        answer.error = std::string(silentFailure) + ": " + result.failedStart;
    } else if (result.stoppedAtCap && !keepCutAnswer) {
        answer.error = kAnswerTooLong;
    } else if (!signal.empty()) {
        answer.error = signal;
    } else if (result.exitCode != 0 && !result.stoppedAtCap) {
        std::string text = result.err.empty() ? result.out : result.err;
        // 126 and 127 with nothing on standard output are the shell's own:
        // the program could not be run, and the text is the shell's one
        // line, whose line end is no part of the reason.
        const bool notRun = (result.exitCode == 126 || result.exitCode == 127) && result.out.empty() &&
                            !result.timedOut;
        if (trimFailure || notRun) text = ksutil::trim(text);
        answer.error = text.empty() ? std::string(silentFailure) : ksutil::validUtf8(text);
    } else if (result.outCut && !keepCutAnswer) {
        answer.error = kAnswerTooLong;
    } else {
        // A cut answer here is one the caller reads only the start of.
        answer.ok = true;
        answer.text = ksutil::validUtf8(trimAnswer ? ksutil::trim(result.out) : result.out);
    }
    return answer;
}

ClaudeAnswer askClaude(const std::string& configuredCommand, const std::string& prompt, const std::string& cwd,
                       const std::vector<std::string>& addDirs, const std::string& model, uint32_t timeoutMs) {
    ClaudeRequest request(configuredCommand);
    request.prompt = prompt;
    request.cwd = cwd;
    request.addDirs = addDirs;
    request.model = model;
    request.timeoutMs = timeoutMs;
    return request.run();
}

ksjson::Json claudeSignInStatus(const std::string& configuredCommand) {
    const std::string command = ksagent::quoteArgument(resolveClaudeCommand(configuredCommand)) + " auth status";
    const ksproc::Result result = ksproc::run(command, runOptions("", "", kSignInTimeoutMs));
    const std::size_t brace = result.out.find('{');
    if (brace == std::string::npos) return ksjson::Json();
    return ksjson::Json::parse(result.out.substr(brace));
}

RequestLimits ClaudeLimits::get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return limits_;
}

void ClaudeLimits::set(const RequestLimits& limits) {
    std::lock_guard<std::mutex> lock(mutex_);
    limits_ = limits;
}

ksjson::Json extractJson(const std::string& text, char open) {
    if (text.empty()) return ksjson::Json();
    const char close = open == '[' ? ']' : '}';
    const size_t start = text.find(open);
    const size_t end = text.rfind(close);
    if (start == std::string::npos || end == std::string::npos || end < start) return ksjson::Json();
    return ksjson::Json::parse(text.substr(start, end - start + 1));
}

uint32_t commandTimeoutMs(const ksjson::Json& seconds) {
    constexpr uint32_t kDefaultMs = 300000, kMinMs = 1000, kMaxMs = 1800000;
    if (!seconds.isNumber() || std::isnan(seconds.number)) return kDefaultMs;
    if (seconds.number < 1) return kMinMs;
    if (seconds.number > 1800) return kMaxMs;
    return uint32_t(seconds.number * 1000);
}
