// One-shot Claude runs: the program answers one prompt (on its standard
// input) in print mode, with a fixed rule on which tools it may use, under a
// time limit; `extractJson` cuts the JSON value out of an answer that may
// hold prose around it. Every one-shot command line of the editor is built
// here: the Claude requests of the editor, the blueprint steps, the git and
// GitHub features that ask Claude (commit message, reviews), and the
// sign-in status.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "json.h"
#include "proc.h"

// The result of one run: `text` (standard output, trimmed unless the request
// says otherwise) when `ok`, otherwise `error` says why there is no answer.
// Both are valid UTF-8 (invalid bytes from the program become U+FFFD).
struct ClaudeAnswer {
    bool ok = false;
    std::string text;
    std::string error;
};

// Most bytes kept of a Claude run's standard output, and of its error
// output. An answer beyond it is refused rather than handed on cut short.
constexpr std::size_t kClaudeOutputCap = 16u << 20;  // 16 MiB
constexpr const char* kAnswerTooLong = "Claude's answer is too long";

// What the program may do while it answers.
enum class ClaudeTools {
    ReadOnly,   // read and search only: nothing that changes files, runs commands or reaches the network
    EditFiles,  // file edits accepted without asking; still no commands and no network
};

// One prompt for the program. Set the members, then `run` it: it blocks for
// the whole run and never throws. The error ladder is the same for every
// caller: could not start (the start error; when the child was made but
// could not enter its folder or run the shell, `silentFailure` + ": " + why),
// an end by a signal ("Claude was ended by signal 11 (SIGSEGV)"),
// a non-zero exit (the error
// output, else the standard output, else `silentFailure`; the shell's own
// line when it could not run the program, exit 126 or 127, always trimmed),
// an answer beyond
// kClaudeOutputCap (kAnswerTooLong, unless `keepCutAnswer`).
struct ClaudeRequest {
    // The program the claudeCommand setting names, resolved as for sessions.
    explicit ClaudeRequest(const std::string& configuredCommand);

    std::string program;
    std::string prompt;
    std::string cwd;                   // "" keeps ours
    std::vector<std::string> addDirs;  // each as --add-dir
    std::string model;                 // as --model unless empty
    ClaudeTools tools = ClaudeTools::ReadOnly;
    uint32_t timeoutMs = 0;
    // Where a caller's wording or use of the answer differs:
    const char* silentFailure = "Claude could not answer";  // a failed run that printed nothing
    bool trimFailure = true;     // the failure text loses its surrounding blanks
    bool trimAnswer = true;      // the answer loses its surrounding blanks
    bool keepCutAnswer = false;  // the caller reads only the start of the answer, so a cut one still serves

    // The shell command line: the program quoted, " --print", the tool rule,
    // then --model and each --add-dir.
    std::string command() const;
    ClaudeAnswer run() const;
};

// The usual request: a read-only run of the program the claudeCommand setting
// names, with the usual wording of the error ladder.
ClaudeAnswer askClaude(const std::string& configuredCommand, const std::string& prompt, const std::string& cwd,
                       const std::vector<std::string>& addDirs, const std::string& model, uint32_t timeoutMs);

// The first JSON object that "<program> auth status" prints, whatever its
// exit code; Null when it prints none, or the program cannot start or does
// not answer in time.
ksjson::Json claudeSignInStatus(const std::string& configuredCommand);

// The JSON value from the first `open` ('[' or '{') to the last matching
// closer; Null when either is missing, they are out of order, or the text
// between them does not parse.
ksjson::Json extractJson(const std::string& text, char open);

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

// The request limits in force, owned by the application: read by the routes
// on each request, set by tests.
class ClaudeLimits {
public:
    RequestLimits get() const;
    void set(const RequestLimits& limits);

private:
    // Guards limits_. A leaf: no other lock is taken while holding it.
    mutable std::mutex mutex_;
    RequestLimits limits_;
};

// Time limit of a blueprint command for its "timeout" member (seconds): 300 s
// when it is not a number or is NaN; below 1 s gives 1000 ms, above 1800 s
// gives 1800000 ms, anything between its whole milliseconds.
uint32_t commandTimeoutMs(const ksjson::Json& seconds);
