#include "claude_run.h"

#include "agent.h"
#include "app.h"
#include "util.h"

#include <cmath>
#include <mutex>

namespace {

// Guards g_limits.
std::mutex g_limitsMutex;
RequestLimits g_limits;

}  // namespace

RequestLimits requestLimits() {
    std::lock_guard<std::mutex> lock(g_limitsMutex);
    return g_limits;
}

void setRequestLimits(const RequestLimits& limits) {
    std::lock_guard<std::mutex> lock(g_limitsMutex);
    g_limits = limits;
}

std::string readOnlyCommand(const std::string& program) {
    return ksagent::quoteArgument(program) + " --print" + kReadOnlyTools;
}

ksproc::Options claudeRunOptions(const std::string& cwd, const std::string& prompt, uint32_t timeoutMs) {
    ksproc::Options o;
    o.cwd = cwd;
    o.input = prompt;
    o.timeoutMs = timeoutMs;
    o.outputCap = kClaudeOutputCap;
    return o;
}

std::string runFailureText(const ksproc::Result& run, bool trimmed, const char* fallback) {
    std::string text = run.err.empty() ? run.out : run.err;
    if (trimmed) text = ksutil::trim(text);
    return text.empty() ? std::string(fallback) : ksutil::validUtf8(text);
}

ClaudeAnswer askClaude(App& app, const std::string& prompt, const std::string& cwd,
                       const std::vector<std::string>& addDirs, const std::string& model, uint32_t timeoutMs) {
    std::string command = readOnlyCommand(resolveClaudeCommand(app.settings().claudeCommand));
    if (!model.empty()) command += " --model " + ksagent::quoteArgument(model);
    for (const std::string& dir : addDirs) command += " --add-dir " + ksagent::quoteArgument(dir);

    const ksproc::Result run = ksproc::run(command, claudeRunOptions(cwd, prompt, timeoutMs));
    ClaudeAnswer answer;
    if (!run.ok) {
        answer.error = run.err.empty() ? std::string("Claude could not start") : run.err;
    } else if (run.exitCode != 0) {
        answer.error = runFailureText(run, true, "Claude could not answer");
    } else if (run.outCut) {
        answer.error = kAnswerTooLong;
    } else {
        answer.ok = true;
        answer.text = ksutil::validUtf8(ksutil::trim(run.out));
    }
    return answer;
}

ksjson::Json extractJson(const std::string& text, char open) {
    if (text.empty()) return ksjson::Json();
    const char close = open == '[' ? ']' : '}';
    const size_t start = text.find(open);
    const size_t end = text.rfind(close);
    if (start == std::string::npos || end == std::string::npos || end < start) return ksjson::Json();
    return ksjson::Json::parse(text.substr(start, end - start + 1));
}

bool wholeNumber(double value, int64_t lo, int64_t hi, int64_t& out) {
    if (!std::isfinite(value)) return false;
    const double whole = std::trunc(value);
    // Compared as doubles first: a cast of a double outside int64 is undefined
    // (2^63 itself is not an int64, while double(INT64_MAX) rounds up to it).
    if (whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) return false;
    if (whole < double(lo) || whole > double(hi)) return false;
    out = int64_t(whole);
    return out >= lo && out <= hi;
}

uint32_t commandTimeoutMs(const ksjson::Json& seconds) {
    constexpr uint32_t kDefaultMs = 300000, kMinMs = 1000, kMaxMs = 1800000;
    if (!seconds.isNumber() || std::isnan(seconds.number)) return kDefaultMs;
    if (seconds.number < 1) return kMinMs;
    if (seconds.number > 1800) return kMaxMs;
    return uint32_t(seconds.number * 1000);
}
