// The Claude command-line program as a long-lived child in stream-json mode
// (one `Session` per running program), the quoting helpers for Claude command
// lines, and where the program is and which arguments the settings add.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json.h"
#include "piped_child.h"
#include "util.h"

namespace ksws {
struct Config;
}

namespace ksagent {

// What a session runs.
struct StartOptions {
    std::string command;                   // path of the Claude program
    std::string cwd;                       // working folder; "" keeps ours
    std::string model;                     // "" passes no model
    std::string permissionMode = "acceptEdits";  // "" passes no mode
    std::string resume;                    // conversation to resume; "" none
    std::vector<std::string> addDirs;      // further folders, in order
    std::vector<std::string> extraArgs;    // each passed as one argument
};

// Stop: how long the program may take to end after its input closed, then
// after SIGTERM to its group, before SIGKILL.
constexpr int kInputCloseGraceMs = 1500;
constexpr int kTermGraceMs = 2000;
constexpr int kKillWaitMs = 2000;
constexpr ksproc::StopPeriods kStopPeriods{kInputCloseGraceMs, kTermGraceMs, kKillWaitMs};
// closeHandles and a new start: whatever is left is ended at once.
constexpr ksproc::StopPeriods kCloseNowPeriods{0, 0, kKillWaitMs};

constexpr const char* kNotFoundError =
    "The Claude CLI was not found. Install it (npm install -g @anthropic-ai/claude-code, or the native "
    "installer) or set \"claudeCommand\" in kestrova.json to its full path.";
constexpr const char* kStartError = "Could not start the Claude CLI: ";

// The longest line of the program's output that is handed on. Lines carry
// file contents and images, so the cap is far above any real message; a
// longer line is dropped as it arrives (memory stays bounded) and the owner
// is told through onOverlong.
constexpr std::size_t kMaxLineBytes = 32u << 20;  // 32 MiB
// The error-output text that tells the user a line was dropped.
std::string overlongLineNote();

// One running Claude program and its three threads (output reader, error
// reader, waiter). The owner installs the callbacks while no thread runs
// (before start, or after the previous run was closed). Callbacks run on the
// session's threads with no lock of the session held; they may write to the
// session but must not stop it. Text handed to them is valid UTF-8.
struct Session {
    std::atomic<int> pid{-1};
    std::atomic<int> exitCode{-1};
    std::atomic<bool> running{false};
    std::string sessionId;  // not filled: the stream is not interpreted here
    std::function<void(std::string)> onLine;  // the line is handed over, not copied
    std::function<void(int)> onExit;
    std::function<void(const std::string&)> onStderr;
    // A line longer than kMaxLineBytes is being dropped.
    std::function<void()> onOverlong;
    // When set before start, the program's output is read only while it
    // has room (its lines become events).
    std::shared_ptr<ksproc::OutputRoom> room;

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // Starts the program; true when it was spawned and the threads run.
    bool start(const StartOptions& options, std::string& error);
    // Ends the program (input closed, then SIGTERM, then SIGKILL to its
    // process group) and the threads. Any state, any number of times.
    void stop();
    // Joins whatever threads run and closes whatever is open; a program (or
    // a member of its process group) still alive is killed first.
    void closeHandles();

    // One line (text + LF) queued for the program's standard input, without
    // waiting for the program to read it (see ksproc::InputQueue); Closed
    // when the session is not running or its input failed. An urgent line
    // goes ahead of lines the program has not begun to read.
    ksproc::InputResult writeLine(const std::string& text, bool urgent = false);
    ksproc::InputResult sendUserMessage(const std::string& text);
    // content: a compact JSON array of content blocks.
    ksproc::InputResult sendUserContent(const std::string& content);
    // request: compact JSON; id receives "ks-control-N" (also when the write
    // fails). An interrupt request is sent urgent.
    ksproc::InputResult sendControl(const std::string& request, std::string& id, bool urgent = false);
    ksproc::InputResult sendControlResponse(const std::string& response);
    // Urgent: it does not wait behind queued messages.
    ksproc::InputResult interrupt();

private:
    void onOutput(const char* data, std::size_t size);
    void onErrorOutput(const char* data, std::size_t size);
    void onChildExit(int code);

    // Serialises start, stop and closeHandles: a start never overlaps a stop.
    std::mutex lifeMutex_;
    ksproc::PipedChild child_;
    // Used by the output reader only.
    ksproc::LineSplitter lines_;
    // Used by the error reader only.
    ksutil::Utf8Stream errText_;
};

// The text as a JSON string literal, quotes included; valid UTF-8 is copied
// unchanged, an invalid sequence becomes U+FFFD.
std::string jsonQuote(const std::string& text);
// One argument quoted for /bin/sh, exactly as ksproc::quote does.
inline std::string quoteArgument(const std::string& text) { return ksproc::quote(text); }

// The full command line a session runs (without the leading "exec ").
// A resume id that is no conversation id is left out.
std::string commandLine(const StartOptions& options);

// A conversation id as the program makes them: letters, digits, - and _,
// never beginning with -, so that it cannot be read as an option.
bool isConversationId(const std::string& id);
constexpr const char* kBadConversationId =
    "the conversation id to resume may hold only letters, digits, - and _, and may not begin with -";

}  // namespace ksagent

// The seven permission modes accepted for Claude sessions.
extern const char* const kModes[7];
bool isPermissionMode(const std::string& mode);

// The Claude program to run for the claudeCommand setting: a setting other
// than "" and "claude" as it stands; otherwise the program found on PATH or
// in the usual install places; "claude" when none is found. Never empty.
std::string resolveClaudeCommand(const std::string& configured);
// The extra arguments the `claude` settings object asks for, in order.
std::vector<std::string> claudeArguments(const ksjson::Json& claude);
// Items separated by commas outside parentheses, or by line ends; trimmed,
// empty items dropped.
std::vector<std::string> splitList(const std::string& text);
// Session options for a folder, from a copy of the settings.
ksagent::StartOptions baseAgentOptions(const ksws::Config& settings, const std::string& folder);
