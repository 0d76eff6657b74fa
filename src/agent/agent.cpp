/*
 * Runs the Claude program as a child through ksproc::PipedChild and speaks its stream-json
 * protocol over the child's pipes. start resolves the program, builds the shell command line and
 * gives the child handlers: output chunks pass through a line splitter to onLine, error output
 * through a UTF-8 stream to onStderr, and the exit to onChildExit. A chunk of size zero marks the
 * end of a stream and flushes what is buffered. lifeMutex_ serialises start, stop and
 * closeHandles. Each send method wraps its JSON into one line for writeLine, which refuses once
 * running is false.
 */
#include "agent.h"

#include "fdlimit.h"

#include <sys/stat.h>
#include <unistd.h>

namespace ksagent {

namespace {

// Request ids are numbered process-wide, across all sessions.
std::atomic<int> g_controlCounter{0};
std::atomic<int> g_interruptCounter{0};

// What a configured program name means: a bare name is looked up on PATH
// (as the shell would), a relative path is taken against our own folder
// (where it was checked, not the session's working folder). "" when there
// is no such file, or it is a folder.
std::string locateProgram(const std::string& command) {
    // An empty setting gives "", which start reports as kNotFoundError.
    if (command.empty()) return std::string();
    std::string path = command;
    // "claude" is looked up on PATH; "bin/claude" becomes "<cwd>/bin/claude". If getcwd fails, the
    // relative path is kept as it is.
    if (command.find('/') == std::string::npos) {
        path = ksutil::findOnPath(command);
        if (path.empty()) return std::string();
    } else if (command[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd)) path = ksutil::pathJoin(cwd, command);
    }
    struct stat st;
    // Only a missing path or a folder is refused; a file without execute permission still passes
    // here.
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::string();
    return path;
}

}  // namespace

std::string jsonQuote(const std::string& text) {
    std::string out;
    ksjson::Json::dumpString(text, out);
    return out;
}

bool isConversationId(const std::string& id) {
    // Empty ids and ids with a leading '-' are refused, so an id can never be taken for an option.
    if (id.empty() || id[0] == '-') return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string overlongLineNote() {
    return "[Kestrova] an output line longer than the limit of " + std::to_string(kMaxLineBytes) +
           " bytes was dropped\n";
}

std::string commandLine(const StartOptions& o) {
    // Every value is quoted because the line runs through /bin/sh after "exec".
    std::string line = ksproc::quote(o.command);
    line +=
        " --print --input-format stream-json --output-format stream-json --verbose"
        " --include-partial-messages --permission-prompt-tool stdio";
    if (!o.permissionMode.empty()) {
        line += " --permission-mode " + ksproc::quote(o.permissionMode);
        if (o.permissionMode == "bypassPermissions") line += " --allow-dangerously-skip-permissions";
    }
    if (!o.model.empty()) line += " --model " + ksproc::quote(o.model);
    // Joined to its option, so the id can only be read as its value.
    if (isConversationId(o.resume)) line += " --resume=" + ksproc::quote(o.resume);
    for (const auto& dir : o.addDirs) line += " --add-dir " + ksproc::quote(dir);
    for (const auto& arg : o.extraArgs) line += " " + ksproc::quote(arg);
    return line;
}

Session::~Session() {
    // stop ends the threads first, so no thread can be inside a callback when the callbacks are
    // cleared.
    stop();
    onLine = nullptr;
    onExit = nullptr;
    onStderr = nullptr;
}

bool Session::start(const StartOptions& options, std::string& error) {
    std::lock_guard<std::mutex> life(lifeMutex_);
    // Whatever is left of a previous run is ended at once, with no grace for input close or
    // SIGTERM.
    child_.stop(kCloseNowPeriods);
    running = false;

    StartOptions run = options;
    run.command = locateProgram(options.command);
    if (run.command.empty()) {
        error = kNotFoundError;
        return false;
    }
    // Fresh splitter and UTF-8 stream, so no partial line or sequence from the last run reaches
    // the new one.
    lines_ = ksproc::LineSplitter(kMaxLineBytes);
    errText_ = ksutil::Utf8Stream();
    ksproc::PipedChild::Handlers handlers;
    handlers.onOut = [this](const char* data, size_t size) { onOutput(data, size); };
    handlers.onErr = [this](const char* data, size_t size) { onErrorOutput(data, size); };
    handlers.onExit = [this](int code) { onChildExit(code); };
    // This `room` is the member OutputRoom; the local claim of the same name is declared only
    // below.
    handlers.room = room;
    exitCode = -1;
    // The session holds its pipes for as long as it runs: refused while they
    // would take what the program's server, window and files need.
    ksproc::DescriptorClaim room;
    if (!room) {
        error = std::string(kStartError) + ksproc::kTooManyOpenFiles;
        return false;
    }
    // Set before the spawn, so an exit reported during start, which clears running, is not undone
    // afterwards.
    running = true;
    std::string spawnError;
    if (!child_.start("exec " + commandLine(run), run.cwd, {}, true, kStopPeriods, std::move(handlers), spawnError)) {
        running = false;
        error = kStartError + spawnError;
        return false;
    }
    pid = child_.pid();
    return true;
}

void Session::onOutput(const char* data, size_t size) {
    auto deliver = [this](std::string line) {
        if (line.empty() || !onLine) return;
        onLine(ksutil::validUtf8(std::move(line)));
    };
    auto dropped = [this] {
        if (onOverlong) onOverlong();
    };
    // A size of zero means the output reached its end, so any unterminated last line is flushed.
    if (size > 0)
        lines_.feed(data, size, deliver, dropped);
    else  // what came after the last LF, a trailing CR included
        lines_.finish(deliver, true);
}

void Session::onErrorOutput(const char* data, size_t size) {
    std::string text;
    if (size > 0)
        errText_.feed(data, size, text);
    else
        errText_.finish(text);
    // Empty text, such as a flush with nothing pending, is not handed on.
    if (!text.empty() && onStderr) onStderr(text);
}

void Session::onChildExit(int code) {
    exitCode = code;
    pid = -1;
    // Once cleared, writeLine returns Closed without touching the child.
    running = false;
    if (onExit) onExit(code);
}

void Session::stop() {
    std::lock_guard<std::mutex> life(lifeMutex_);
    running = false;
    // Full grace periods here, unlike closeHandles, which kills at once.
    child_.stop(kStopPeriods);
    pid = -1;
}

void Session::closeHandles() {
    std::lock_guard<std::mutex> life(lifeMutex_);
    running = false;
    child_.stop(kCloseNowPeriods);
    pid = -1;
}

ksproc::InputResult Session::writeLine(const std::string& text, bool urgent) {
    // This check only short-cuts; child_.send can still return Closed if the input failed.
    if (!running) return ksproc::InputResult::Closed;
    std::string line = text;
    line += '\n';
    return child_.send(line, urgent);
}

ksproc::InputResult Session::sendUserMessage(const std::string& text) {
    return writeLine("{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":" +
                     jsonQuote(text) + "}]}}");
}

ksproc::InputResult Session::sendUserContent(const std::string& content) {
    return writeLine("{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":" + content + "}}");
}

ksproc::InputResult Session::sendControl(const std::string& request, std::string& id, bool urgent) {
    // The id is set before the write, so the caller has it even when the write fails.
    id = "ks-control-" + std::to_string(++g_controlCounter);
    return writeLine("{\"type\":\"control_request\",\"request_id\":" + jsonQuote(id) + ",\"request\":" + request + "}",
                     urgent);
}

ksproc::InputResult Session::sendControlResponse(const std::string& response) {
    return writeLine("{\"type\":\"control_response\",\"response\":" + response + "}");
}

ksproc::InputResult Session::interrupt() {
    const std::string id = "ks-interrupt-" + std::to_string(++g_interruptCounter);
    // Sent urgent, so it goes ahead of lines the program has not begun to read.
    return writeLine("{\"type\":\"control_request\",\"request_id\":" + jsonQuote(id) +
                         ",\"request\":{\"subtype\":\"interrupt\"}}",
                     true);
}

}  // namespace ksagent
