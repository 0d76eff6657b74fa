// Blueprint steps: ask Claude a question, have Claude act in a root with file
// edits allowed, run one shell command line. Each request blocks until its
// step is done; the children end with the server (ksproc::terminateAll), and
// what a command prints is bounded while it is read.
#include "routes.h"

#include "agent.h"
#include "app.h"
#include "claude_run.h"
#include "json.h"
#include "net.h"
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
    step.prompt = ksutil::trim(body["prompt"].asString());
    if (step.prompt.empty()) {
        respondError(res, 400, emptyError);
        return false;
    }
    std::string context = body["context"].asString();
    if (context.size() > kMaxContextBytes) context.erase(0, context.size() - kMaxContextBytes);
    if (!ksutil::trim(context).empty()) step.prompt += "\n\nCONTEXT:\n" + context;
    step.model = safeModel(body["model"].asString());
    step.folder = rootPathFor(app, body["root"].asString());
    return true;
}

bool ask(App& app, const ksnet::Request& req, ksnet::Response& res) {
    Step step;
    if (!readStep(app, req, res, "the prompt is empty", step)) return true;
    const ClaudeAnswer answer =
        askClaude(app, step.prompt, step.folder, {step.folder}, step.model, requestLimits().askMs);
    if (!answer.ok) return respondError(res, 500, answer.error);
    ksjson::Json reply = ksjson::Json::object();
    reply.set("text", answer.text);
    return respondOk(res, reply);
}

bool agent(App& app, const ksnet::Request& req, ksnet::Response& res) {
    Step step;
    if (!readStep(app, req, res, "the command is empty", step)) return true;
    std::string command = ksagent::quoteArgument(resolveClaudeCommand(app.settings().claudeCommand));
    command += " --print --permission-mode acceptEdits";
    command += " --disallowedTools Bash WebFetch WebSearch";
    if (!step.model.empty()) command += " --model " + ksagent::quoteArgument(step.model);
    command += " --add-dir " + ksagent::quoteArgument(step.folder);

    const ksproc::Result run =
        ksproc::run(command, claudeRunOptions(step.folder, step.prompt, requestLimits().agentMs));
    if (!run.ok) return respondError(res, 500, run.err);
    if (run.exitCode != 0) return respondError(res, 500, runFailureText(run, true, "Claude could not finish"));
    if (run.outCut) return respondError(res, 500, kAnswerTooLong);
    ksjson::Json reply = ksjson::Json::object();
    reply.set("text", ksutil::validUtf8(ksutil::trim(run.out)));
    return respondOk(res, reply);
}

bool exec(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const ksjson::Json body = parseBody(req);
    const std::string command = ksutil::trim(body["command"].asString());
    if (command.empty()) return respondError(res, 400, "the command is empty");
    if (command.find_first_of("\r\n") != std::string::npos) return respondError(res, 400, "a command must be one line");
    std::string folder = rootPathFor(app, body["root"].asString());
    const std::string cwd = ksutil::trim(body["cwd"].asString());
    if (!cwd.empty()) {
        ksws::Workspace ws;
        ws.config.roots = app.settings().roots;
        std::string abs;
        if (!ws.resolveInside(cwd, abs) || !ksutil::dirExists(abs)) {
            return respondError(res, 400, "that folder is not in the workspace: " + cwd);
        }
        folder = abs;
    }

    ksproc::Options o;
    o.cwd = folder;
    o.timeoutMs = commandTimeoutMs(body["timeout"]);
    o.outputCap = kCommandOutputBytes;
    o.keepTail = true;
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
