// One-shot Claude runs: the program answers one prompt (on its standard
// input) in print mode, with the tools that change files or reach the
// network forbidden, under a time limit; `extractJson` cuts the JSON value
// out of an answer that may hold prose around it. Used by the Claude
// requests of the editor, the blueprint steps, and the git features that ask
// Claude (commit message, review).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json.h"
#include "proc.h"

struct App;

// The result of one run: `text` (standard output, trimmed) when `ok`,
// otherwise `error` says why there is no answer. Both are valid UTF-8
// (invalid bytes from the program become U+FFFD).
struct ClaudeAnswer {
    bool ok = false;
    std::string text;
    std::string error;
};

// Put right after " --print" on every one-shot command line that must not
// change files or reach the network.
constexpr const char* kReadOnlyTools = " --disallowedTools Edit Write NotebookEdit Bash Task WebFetch WebSearch";

// Most bytes kept of a Claude run's standard output, and of its error
// output. An answer beyond it is refused rather than handed on cut short.
constexpr std::size_t kClaudeOutputCap = 16u << 20;  // 16 MiB
constexpr const char* kAnswerTooLong = "Claude's answer is too long";

// Answers prompt with one read-only run of the program that the claudeCommand
// setting names, in cwd ("" keeps ours), with each of addDirs as --add-dir
// and model as --model unless empty. Blocks for the whole run; never throws.
ClaudeAnswer askClaude(App& app, const std::string& prompt, const std::string& cwd,
                       const std::vector<std::string>& addDirs, const std::string& model, uint32_t timeoutMs);

// The JSON value from the first `open` ('[' or '{') to the last matching
// closer; Null when either is missing, they are out of order, or the text
// between them does not parse.
ksjson::Json extractJson(const std::string& text, char open);

// The start of a read-only one-shot command line: the program quoted, then
// " --print" and kReadOnlyTools.
std::string readOnlyCommand(const std::string& program);
// Options of a Claude run: prompt on standard input, bounded outputs.
ksproc::Options claudeRunOptions(const std::string& cwd, const std::string& prompt, uint32_t timeoutMs);
// The failure text of a run that ended with a non-zero code: standard error
// when it is not empty, else standard output (trimmed when asked); fallback
// when that leaves nothing. Always valid UTF-8.
std::string runFailureText(const ksproc::Result& run, bool trimmed, const char* fallback);

// Time limits of the requests that run Claude or a blueprint command, in
// milliseconds. Fixed in use; tests shorten them.
struct RequestLimits {
    uint32_t editMs = 180000;
    uint32_t findMs = 180000;
    uint32_t notesDiffMs = 15000;
    uint32_t notesMs = 90000;
    uint32_t mapMs = 420000;
    uint32_t askMs = 300000;
    uint32_t agentMs = 900000;
};
RequestLimits requestLimits();
void setRequestLimits(const RequestLimits& limits);

// A number from a request or an answer as a whole number, cut toward zero;
// false for NaN, the infinities and values whose whole part lies outside
// [lo, hi].
bool wholeNumber(double value, int64_t lo, int64_t hi, int64_t& out);

// Time limit of a blueprint command for its "timeout" member (seconds): 300 s
// when it is not a number or is NaN; below 1 s gives 1000 ms, above 1800 s
// gives 1800000 ms, anything between its whole milliseconds.
uint32_t commandTimeoutMs(const ksjson::Json& seconds);
