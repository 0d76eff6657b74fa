// Blueprint steps: ask Claude a question, have Claude act in a root with file
// edits allowed, run one shell command line. Each request blocks until its
// step is done; the children end with the server (ksproc::terminateAll), and
// what a command prints is bounded while it is read.
#include "routes.h"

#include "app.h"
#include "claude_run.h"
#include "json.h"
#include "net.h"
#include "request.h"
#include "util.h"

namespace {

bool ask(App& app, const ksnet::Request& req, ksnet::Response& res);
bool agent(App& app, const ksnet::Request& req, ksnet::Response& res);
bool exec(App& app, const ksnet::Request& req, ksnet::Response& res);

const RouteEntry kRoutes[] = {
    {"/api/blueprint/ask", ask},
    {"/api/blueprint/agent", agent},
    {"/api/blueprint/exec", exec},
};

constexpr size_t kMaxContextBytes = 150000;
constexpr size_t kCommandOutputBytes = 200000;

// What ask and agent share: the prompt with its context, the model, the folder.
struct Step {
    std::string prompt;
    std::string model;
    std::string folder;
};

// Only names made of letters, digits, "-", "." and "_" pass; anything else
// means the program's default model.
std::string safeModel(const std::string& model) {
    for (unsigned char c : model) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return std::string();
    }
    return model;
}

// False with the reply filled when the prompt is empty.
bool readStep(App& app, const ksnet::Request& req, ksnet::Response& res, const char* emptyError, Step& step) {
    const ksjson::Json body = parseBody(req);
    step.prompt = ksutil::trim(textMember(body, "prompt"));
    if (step.prompt.empty()) {
        respondError(res, 400, emptyError);
        return false;
    }
    std::string context = textMember(body, "context");
    if (context.size() > kMaxContextBytes) context.erase(0, context.size() - kMaxContextBytes);
    if (!ksutil::trim(context).empty()) step.prompt += "\n\nCONTEXT:\n" + context;
    step.model = safeModel(textMember(body, "model"));
    step.folder = rootPathFor(app, textMember(body, "root"));
    return true;
}

// The step as a Claude request: its prompt and model, in its folder, with
// that folder added.
ClaudeRequest stepRequest(App& app, Step& step) {
    ClaudeRequest request(app.settings().claudeCommand);
    request.prompt = std::move(step.prompt);
    request.cwd = step.folder;
    request.addDirs = {step.folder};
    request.model = step.model;
    return request;
}

// Runs the request and replies with Claude's text, or the error.
bool replyWithAnswer(const ClaudeRequest& request, ksnet::Response& res) {
    const ClaudeAnswer answer = request.run();
    if (!answer.ok) return respondError(res, 500, answer.error);
    ksjson::Json reply = ksjson::Json::object();
    reply.set("text", answer.text);
    return respondOk(res, reply);
}

bool ask(App& app, const ksnet::Request& req, ksnet::Response& res) {
    Step step;
    if (!readStep(app, req, res, "the prompt is empty", step)) return true;
    ClaudeRequest request = stepRequest(app, step);
    request.timeoutMs = app.claudeLimits.get().askMs;
    return replyWithAnswer(request, res);
}

bool agent(App& app, const ksnet::Request& req, ksnet::Response& res) {
    Step step;
    if (!readStep(app, req, res, "the command is empty", step)) return true;
    ClaudeRequest request = stepRequest(app, step);
    request.tools = ClaudeTools::EditFiles;
    request.timeoutMs = app.claudeLimits.get().agentMs;
    request.silentFailure = "Claude could not finish";
    return replyWithAnswer(request, res);
}

bool exec(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const ksjson::Json body = parseBody(req);
    const std::string command = ksutil::trim(textMember(body, "command"));
    if (command.empty()) return respondError(res, 400, "the command is empty");
    if (command.find_first_of("\r\n") != std::string::npos) return respondError(res, 400, "a command must be one line");
    std::string folder = rootPathFor(app, textMember(body, "root"));
    const std::string cwd = ksutil::trim(textMember(body, "cwd"));
    if (!cwd.empty()) {
        std::string abs;
        if (!app.resolveInside(cwd, abs) || !ksutil::dirExists(abs)) {
            return respondError(res, 400, "that folder is not in the workspace: " + cwd);
        }
        folder = abs;
    }

    ksproc::Options o;
    o.cwd = folder;
    o.timeoutMs = commandTimeoutMs(body["timeout"]);
    // The command runs to its end; of its outputs only the last bytes are kept.
    o.out = o.err = {kCommandOutputBytes, ksproc::OverCap::KeepTail};
    const ksproc::Result run = ksproc::run(command + " </dev/null", o);
    if (!run.ok) return respondError(res, 500, run.err);
    ksjson::Json reply = ksjson::Json::object();
    // A cut may split a character: the pieces become U+FFFD like any invalid byte.
    reply.set("err", ksutil::validUtf8(run.err));
    reply.set("exitCode", run.exitCode);
    reply.set("out", ksutil::validUtf8(run.out));
    return respondOk(res, reply);
}

}  // namespace

void registerBlueprintRoutes(App& app) { registerRoutes(app, kRoutes); }
