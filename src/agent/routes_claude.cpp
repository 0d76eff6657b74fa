// One-question Claude requests of the editor: rewrite a selection, find where
// something is, notes on one file, a map of one root. Each blocks its
// connection thread while Claude works, under a fixed time limit; the
// program's children end with the server (ksproc::terminateAll).
#include "routes.h"

#include "app.h"
#include "claude_run.h"
#include "git.h"
#include "json.h"
#include "net.h"
#include "request.h"
#include "util.h"

namespace {

bool edit(App& app, const ksnet::Request& req, ksnet::Response& res);
bool find(App& app, const ksnet::Request& req, ksnet::Response& res);
bool notes(App& app, const ksnet::Request& req, ksnet::Response& res);
bool map(App& app, const ksnet::Request& req, ksnet::Response& res);

// Registered with the app by registerClaudeRoutes at the end of the file.
const RouteEntry kRoutes[] = {
    {"/api/agent/edit", edit},
    {"/api/agent/find", find},
    {"/api/agent/notes", notes},
    {"/api/agent/map", map},
};

// Matches the "between 1 and 6 lines" asked for in kFindRules; further valid lines are ignored.
constexpr size_t kMaxHits = 6;
// Largest line number taken from an answer; anything beyond names no line.
constexpr int64_t kMaxLine = 2147483647;
// Matches the "at most 4 things" asked for in kNotesIntro.
constexpr size_t kMaxNotes = 4;
// Files larger than this are refused outright, not cut.
constexpr size_t kNotesFileBytes = 400000;
// Lines past this count are left out of the listing Claude sees.
constexpr size_t kNotesListingLines = 1500;
// Git is stopped once the diff reaches this many bytes.
constexpr size_t kNotesDiffBytes = 20000;

const char* const kEditRules =
    "Reply with the rewritten code ONLY. Keep the original indentation style and the surrounding conventions. "
    "No explanation, no commentary, no markdown fences. If the instruction cannot be applied, reply with the "
    "code exactly as given.\n";

const char* const kFindRules =
    "\nReply with between 1 and 6 lines and nothing else, most relevant first, each exactly in this form:\n"
    "ABSOLUTE_PATH:LINE_NUMBER | what is there, in under ten words\n"
    "Use forward slashes. No introduction, no markdown, no other text. If nothing fits, reply with the single "
    "word NONE.\n";

const char* const kNotesIntro =
    "You are pair-programming. Read this file and point out at most 4 things genuinely worth a second look: a "
    "likely bug, a missed edge case, a leftover debug line, an error that is swallowed. Not style, not naming, "
    "not praise. If nothing is worth saying, return an empty array.\n";

const char* const kNotesReply =
    "Reply with only a JSON array, each item {\"line\": <line number>, \"kind\": \"bug\"|\"edge\"|\"cleanup\", "
    "\"note\": \"<one sentence>\"}.\n\nFILE ";

const char* const kMapPrompt =
    "Map the architecture of the codebase in the current folder for a newcomer. Explore it with Glob, Grep and "
    "Read - look at the real code, do not guess. Find its main parts (6 to 12 modules or layers) and how they "
    "depend on or talk to each other.\nReply with only JSON: {\"title\": \"<project name>\", \"modules\": "
    "[{\"id\": \"<short id>\", \"name\": \"<name>\", \"summary\": \"<one or two sentences>\", \"files\": "
    "[\"<paths relative to the folder, the 1-4 most important>\"]}], \"links\": [{\"from\": \"<id>\", \"to\": "
    "\"<id>\", \"label\": \"<a few words: calls, serves, reads...>\"}]}";

bool edit(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const ksjson::Json body = parseBody(req);
    const std::string instruction = ksutil::trim(textMember(body, "instruction"));
    if (instruction.empty()) return respondError(res, 400, "nothing to do - describe the change");
    const std::string code = textMember(body, "code");
    if (code.empty()) return respondError(res, 400, "nothing selected to rewrite");
    std::string language = textMember(body, "language");
    // With no language given, the prompt names lua.
    if (language.empty()) language = "lua";

    std::string prompt = "Rewrite the code below according to the instruction.\n\n";
    prompt += "INSTRUCTION: " + instruction + "\n\n";
    prompt += "LANGUAGE: " + language + "\n";
    const std::string path = textMember(body, "path"), context = textMember(body, "context");
    // Path and surrounding context are optional; each is added to the prompt only when non-empty.
    if (!path.empty()) prompt += "FILE: " + path + "\n";
    if (!context.empty()) prompt += "\nSURROUNDING CODE, for context only - do not repeat it:\n" + context + "\n";
    prompt += "\nCODE:\n" + code + "\n\n";
    prompt += kEditRules;

    const ksws::Config settings = app.settings();
    ClaudeRequest ask(settings.claudeCommand);
    ask.prompt = std::move(prompt);
    // Runs in the first root when one is open, else with an empty working folder and no added
    // folders.
    ask.cwd = settings.roots.empty() ? std::string() : settings.roots.front().path;
    ask.timeoutMs = app.claudeLimits.get().editMs;
    ask.silentFailure = "the edit failed";
    // The failure text is kept untrimmed.
    ask.trimFailure = false;
    // The code goes back as written; a cut answer is refused, since it would
    // replace the selection with part of the code.
    ask.trimAnswer = false;
    const ClaudeAnswer answer = ask.run();
    if (!answer.ok) return respondError(res, 500, answer.error);
    ksjson::Json reply = ksjson::Json::object();
    reply.set("result", answer.text);
    return respondOk(res, reply);
}

// One line of a find answer, "PATH:LINE | reason", as a hit; false when it
// names no line in the workspace.
bool findHit(const std::string& rawLine, const ksws::Workspace& ws, const std::string& firstRoot,
             ksjson::Json& hit) {
    const std::string line = ksutil::trim(rawLine);
    const size_t bar = line.find('|');
    const std::string location = ksutil::trim(line.substr(0, bar));
    const std::string reason = bar == std::string::npos ? std::string() : ksutil::trim(line.substr(bar + 1));
    // The last colon splits, so colons inside the path stay in it; a line starting with ":" names
    // no path.
    const size_t colon = location.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    const std::string digits = location.substr(colon + 1);
    if (digits.empty()) return false;
    int64_t number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        // Only plain digits pass; signs, spaces and anything else reject the line.
        number = number * 10 + (c - '0');
        if (number > kMaxLine) return false;
    }
    std::string path = location.substr(0, colon);
    // One leading backtick or double quote is dropped; a closing one stays part of the path.
    if (path.size() >= 2 && (path[0] == '`' || path[0] == '"')) path.erase(0, 1);
    // Path is non-empty here since the colon is past index 0; a relative path is taken against the
    // first root.
    if (path[0] != '/') path = firstRoot + "/" + path;
    std::string rel;
    // Paths outside the workspace reject the line.
    if (!ws.toRelative(path, rel)) return false;
    hit = ksjson::Json::object();
    hit.set("line", number);
    hit.set("path", rel);
    hit.set("reason", reason);
    return true;
}

bool find(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const ksjson::Json body = parseBody(req);
    const std::string question = ksutil::trim(textMember(body, "question"));
    if (question.empty()) return respondError(res, 400, "nothing to look for");
    const ksws::Config settings = app.settings();
    // The first root serves as working folder and base for relative hits, so at least one root is
    // required.
    if (settings.roots.empty()) return respondError(res, 400, "open a folder first");
    const ksws::Workspace ws = app.workspaceCopy();

    std::string prompt =
        "Find where something is in this codebase. Use Grep, Glob and Read to look; do not guess.\n\n";
    prompt += "QUESTION: " + question + "\n";
    std::string looking;
    const std::string path = textMember(body, "path");
    // The file the user views is named only when it resolves inside the workspace.
    if (!path.empty() && ws.resolveInside(path, looking))
        prompt += "THE USER IS LOOKING AT: " + looking + "\n";
    prompt += "WORKSPACE FOLDERS:\n";
    ClaudeRequest ask(settings.claudeCommand);
    for (const auto& root : settings.roots) {
        prompt += "  " + root.path + "\n";
        // Every root is both listed in the prompt and passed as an added folder.
        ask.addDirs.push_back(root.path);
    }
    prompt += kFindRules;

    const std::string& firstRoot = settings.roots.front().path;
    ask.prompt = std::move(prompt);
    ask.cwd = firstRoot;
    ask.timeoutMs = app.claudeLimits.get().findMs;
    ask.trimFailure = false;
    // Only the first lines are read, so a cut answer still serves.
    ask.trimAnswer = false;
    // An answer cut short is still used, since only its first lines are read.
    ask.keepCutAnswer = true;
    const ClaudeAnswer answer = ask.run();
    if (!answer.ok) return respondError(res, 500, answer.error);
    ksjson::Json hits = ksjson::Json::array();
    // Lines that are not hits, including a NONE reply, are skipped, so such an answer gives an
    // empty list.
    for (const std::string& line : ksutil::split(answer.text, '\n')) {
        if (hits.size() >= kMaxHits) break;
        ksjson::Json hit;
        if (findHit(line, ws, firstRoot, hit)) hits.push(std::move(hit));
    }
    ksjson::Json reply = ksjson::Json::object();
    reply.set("hits", std::move(hits));
    return respondOk(res, reply);
}

// Each line of text with its number, "N: line\n", at most maxLines of them.
std::string numberedListing(const std::string& text, size_t maxLines) {
    std::string out;
    size_t start = 0;
    // At least one line is always written: empty text gives "1: \n", and a trailing newline adds
    // an empty last line, "a\n" giving "1: a\n2: \n".
    for (size_t number = 1; number <= maxLines; ++number) {
        const size_t nl = text.find('\n', start);
        out += std::to_string(number) + ": ";
        out.append(text, start, nl == std::string::npos ? std::string::npos : nl - start);
        out += '\n';
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

// The uncommitted changes of a file against HEAD, cut to its first bytes;
// "" outside a repository the git status lists, or when git fails.
std::string pendingFileDiff(App& app, const std::string& file) {
    // The repository is looked up from the file's folder; none means no diff.
    const std::string top = listedRepoFor(app, ksutil::dirName(file));
    if (top.empty()) return std::string();
    ksproc::Options o;
    o.timeoutMs = app.claudeLimits.get().notesDiffMs;
    // Only the start is shown: git is stopped once it has printed that much.
    o.out = {kNotesDiffBytes, ksproc::OverCap::Stop};
    const ksproc::Result run = ksgit::git(top, "diff --no-color -U2 HEAD -- " + ksgit::literalPath(file), o);
    // A run stopped at the byte cap still counts: its first bytes are kept even though git did not
    // exit with 0.
    return run.ok && (run.exitCode == 0 || run.stoppedAtCap) ? run.out : std::string();
}

bool notes(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const ksjson::Json body = parseBody(req);
    const std::string path = textMember(body, "path");
    std::string file;
    if (!app.resolveInside(path, file) || !ksutil::fileExists(file)) {
        return respondError(res, 400, "that file is not in the workspace");
    }
    std::string text;
    // Every result other than Read, including a failed read, gets the "too large" reply.
    if (ksutil::readBoundedFile(file, kNotesFileBytes, text) != ksutil::BoundedRead::Read) {
        return respondError(res, 400, "the file is too large to read");
    }
    const std::string diff = pendingFileDiff(app, file);

    std::string prompt = kNotesIntro;
    if (!diff.empty()) prompt += "Focus on the lines this diff changed:\n" + diff + "\n";
    // kNotesReply ends with "FILE ", so the path as sent and the numbered listing follow it.
    prompt += kNotesReply + path + ":\n" + numberedListing(text, kNotesListingLines);

    // Always the haiku model, run in the file's own folder with no added folders.
    const ClaudeAnswer answer = askClaude(app.settings().claudeCommand, prompt, ksutil::dirName(file), {}, "haiku",
                                          app.claudeLimits.get().notesMs);
    if (!answer.ok) return respondError(res, 500, answer.error);
    ksjson::Json list = ksjson::Json::array();
    const ksjson::Json items = extractJson(answer.text, '[');
    for (const ksjson::Json& item : items.asArray()) {
        if (list.size() >= kMaxNotes) break;
        // A line number that is missing or outside 1 to kMaxLine becomes 0 and the note is dropped
        // below.
        const int64_t line = intMember(item, "line", 1, kMaxLine, OutOfRange::Refuse, 0);
        const std::string note = ksutil::trim(textMember(item, "note"));
        if (line < 1 || note.empty()) continue;
        ksjson::Json entry = ksjson::Json::object();
        // The kind is passed as Claude wrote it, or edge when absent; it is not checked against
        // the three kinds asked for.
        entry.set("kind", textMember(item, "kind", "edge"));
        entry.set("line", line);
        entry.set("note", note);
        list.push(std::move(entry));
    }
    ksjson::Json reply = ksjson::Json::object();
    reply.set("notes", std::move(list));
    return respondOk(res, reply);
}

bool map(App& app, const ksnet::Request& req, ksnet::Response& res) {
    const ksjson::Json body = parseBody(req);
    const std::string name = textMember(body, "root");
    // An unknown root name gives an empty folder.
    const std::string folder = app.rootPath(name);
    if (folder.empty()) return respondError(res, 400, "no such workspace folder");
    const ClaudeAnswer answer =
        askClaude(app.settings().claudeCommand, kMapPrompt, folder, {folder}, "", app.claudeLimits.get().mapMs);
    if (!answer.ok) return respondError(res, 500, answer.error);
    ksjson::Json value = extractJson(answer.text, '{');
    // Only the modules array is checked; the rest of the object is sent as Claude wrote it.
    if (value["modules"].asArray().empty()) return respondError(res, 500, "Claude did not return a map");
    ksjson::Json reply = ksjson::Json::object();
    reply.set("map", std::move(value));
    return respondOk(res, reply);
}

}  // namespace

// Adds the four routes of kRoutes to the app.
void registerClaudeRoutes(App& app) { registerRoutes(app, kRoutes); }
