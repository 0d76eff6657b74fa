// Where the Claude program is, and the arguments and session options the
// settings ask for.
#include "agent.h"

#include "request.h"
#include "workspace.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

// The permission modes that baseAgentOptions passes on unchanged; any other text falls back to
// acceptEdits.
const char* const kModes[7] = {"default", "manual", "acceptEdits", "plan", "auto", "dontAsk", "bypassPermissions"};

// Exact, case-sensitive match against kModes, so "Plan" or " plan" is refused.
bool isPermissionMode(const std::string& mode) {
    for (const char* m : kModes)
        if (mode == m) return true;
    return false;
}

namespace {

// Install places below the home folder, in the order they are tried.
const char* const kHomeCandidates[] = {
    "/.local/bin/claude", "/.claude/local/claude", "/.npm-global/bin/claude",
    "/.volta/bin/claude", "/.bun/bin/claude",      "/.local/share/pnpm/claude",
};
// Unlike the home places, these are tried even when there is no home folder.
const char* const kSystemCandidates[] = {
    "/home/linuxbrew/.linuxbrew/bin/claude",
    "/usr/local/bin/claude",
    "/usr/bin/claude",
};

// "20.11.1" as {20, 11, 1}; each piece is its leading digits (none: 0).
std::vector<unsigned long long> versionOf(const std::string& text) {
    // A piece's digits stop at its first non-digit: "20.11.1-rc" gives {20, 11, 1}, and "x" gives
    // 0.
    std::vector<unsigned long long> out;
    for (const std::string& piece : ksutil::split(text, '.')) {
        unsigned long long v = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') break;
            // Once a piece passes 10^12 it stops growing, so a long run of digits cannot overflow.
            v = v > 1000000000000ULL ? v : v * 10 + unsigned(c - '0');
        }
        out.push_back(v);
    }
    return out;
}

// The first differing piece decides; with an equal common prefix the longer one wins, so {20,11,1}
// beats {20,11}. Equal versions give false.
bool newer(const std::vector<unsigned long long>& a, const std::vector<unsigned long long>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i]) return a[i] > b[i];
    return a.size() > b.size();
}

// The program of the newest nvm-installed Node version, or "".
std::string newestNvmClaude(const std::string& home) {
    const std::string base = home + "/.nvm/versions/node";
    DIR* dir = ::opendir(base.c_str());
    if (!dir) return std::string();
    std::string best;
    std::vector<unsigned long long> bestVersion;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        // Skips "." and ".." and anything not shaped like "v<something>".
        if (name.size() < 2 || name[0] != 'v') continue;
        const std::string program = base + "/" + name + "/bin/claude";
        if (!ksutil::fileExists(program)) continue;
        std::vector<unsigned long long> version = versionOf(name.substr(1));
        // The first program found is taken whatever its version; after that, only a strictly newer
        // one replaces it, so ties keep the earlier entry.
        if (best.empty() || newer(version, bestVersion)) {
            best = program;
            bestVersion = std::move(version);
        }
    }
    ::closedir(dir);
    return best;
}

}  // namespace

std::string resolveClaudeCommand(const std::string& configured) {
    // Any other configured value is used as given, without checking that it exists.
    if (!configured.empty() && configured != "claude") return configured;
    std::string found = ksutil::findOnPath("claude");
    if (!found.empty()) return found;

    // Without a home folder no home-relative place is tried: never a shared
    // folder such as /tmp, where anyone may put a "claude".
    const std::string home = ksutil::homeDir();
    std::vector<std::string> candidates;
    if (!home.empty()) {
        std::string nvm = newestNvmClaude(home);
        if (!nvm.empty()) candidates.push_back(nvm);
    }
    // The npm prefix is tried even without a home folder. The full order is nvm, npm prefix, home
    // places, then system places.
    if (const char* prefix = std::getenv("NPM_CONFIG_PREFIX")) candidates.push_back(std::string(prefix) + "/bin/claude");
    if (!home.empty())
        for (const char* c : kHomeCandidates) candidates.push_back(home + c);
    for (const char* c : kSystemCandidates) candidates.push_back(c);
    // access() also reports X_OK for a searchable folder, hence the folder check. The first
    // candidate that passes wins.
    for (const std::string& c : candidates)
        if (::access(c.c_str(), X_OK) == 0 && !ksutil::dirExists(c)) return c;
    // Nothing found: the bare name, left to whoever runs the command to look up.
    return "claude";
}

// Commas split only outside parentheses, and line ends always split. "Bash(git add, git commit),
// Read\nEdit" gives "Bash(git add, git commit)", "Read" and "Edit". Blank items are dropped.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::string item;
    int depth = 0;
    auto end = [&] {
        std::string t = ksutil::trim(item);
        if (!t.empty()) out.push_back(t);
        item.clear();
    };
    for (char c : text) {
        if (c == '(') {
            ++depth;
            item += c;
        } else if (c == ')') {
            // A stray ')' never drives depth below zero, so later commas still split.
            if (depth > 0) --depth;
            item += c;
        } else if (c == ',' && depth == 0) {
            end();
        } else if (c == '\n' || c == '\r') {
            end();
        } else {
            item += c;
        }
    }
    // Flushes the last item, which no separator ended.
    end();
    return out;
}

std::vector<std::string> claudeArguments(const ksjson::Json& claude) {
    std::vector<std::string> args;
    auto add = [&](std::initializer_list<std::string> list) { args.insert(args.end(), list); };
    auto trimmedText = [&](const char* key) { return ksutil::trim(textMember(claude, key)); };
    // The flag is followed by each item as its own argument; an empty list adds no flag at all.
    auto addList = [&](const char* key, const char* flag) {
        std::vector<std::string> items = splitList(textMember(claude, key));
        if (items.empty()) return;
        args.push_back(flag);
        args.insert(args.end(), items.begin(), items.end());
    };

    const std::string effort = trimmedText("effort");
    // Any other effort value, including an empty one, adds nothing.
    if (effort == "low" || effort == "medium" || effort == "high" || effort == "xhigh" || effort == "max")
        add({"--effort", effort});
    if (!trimmedText("fallbackModel").empty()) add({"--fallback-model", trimmedText("fallbackModel")});
    if (!trimmedText("agent").empty()) add({"--agent", trimmedText("agent")});
    addList("allowedTools", "--allowedTools");
    addList("disallowedTools", "--disallowedTools");
    // systemPrompt takes precedence over appendSystemPrompt. Trimming only tests for emptiness;
    // the untrimmed text is what is passed.
    if (!trimmedText("systemPrompt").empty())
        add({"--system-prompt", textMember(claude, "systemPrompt")});
    else if (!trimmedText("appendSystemPrompt").empty())
        add({"--append-system-prompt", textMember(claude, "appendSystemPrompt")});
    addList("mcpConfig", "--mcp-config");
    if (flagMember(claude, "strictMcpConfig")) add({"--strict-mcp-config"});
    if (!trimmedText("autocompact").empty()) add({"--autocompact", trimmedText("autocompact")});
    const ksjson::Json& budget = claude["maxBudgetUsd"];
    // Only a positive number counts. For example, 12.5 becomes "12.50", with two fixed decimals.
    if (budget.isNumber() && budget.number > 0) {
        // Not through printf: the process locale may use a decimal comma.
        char buf[512];  // room for the largest double in fixed notation
        auto r = std::to_chars(buf, buf + sizeof buf, budget.number, std::chars_format::fixed, 2);
        if (r.ec == std::errc()) add({"--max-budget-usd", std::string(buf, r.ptr)});
    }
    const std::string style = trimmedText("outputStyle");
    // Any style other than "default" is passed as inline settings JSON, {"outputStyle":"<style>"}.
    if (!style.empty() && style != "default") {
        ksjson::Json settings = ksjson::Json::object();
        settings.set("outputStyle", style);
        add({"--settings", settings.dump()});
    }
    if (flagMember(claude, "safeMode")) add({"--safe-mode"});
    if (flagMember(claude, "chrome")) add({"--chrome"});
    if (flagMember(claude, "disableSlashCommands")) add({"--disable-slash-commands"});
    if (flagMember(claude, "forkSession")) add({"--fork-session"});
    return args;
}

ksagent::StartOptions baseAgentOptions(const ksws::Config& settings, const std::string& folder) {
    ksagent::StartOptions o;
    o.command = resolveClaudeCommand(settings.claudeCommand);
    o.cwd = folder;
    o.model = settings.claude["model"].asString();
    // "default" is cleared so that no model is named.
    if (o.model == "default") o.model.clear();
    const std::string& mode = settings.claude["permissionMode"].asString();
    // A missing or unknown mode becomes acceptEdits.
    o.permissionMode = isPermissionMode(mode) ? mode : "acceptEdits";
    o.extraArgs = claudeArguments(settings.claude);
    return o;
}
