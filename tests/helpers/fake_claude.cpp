/*
 * FakeClaude writes a bash script into its own temporary folder, with the MODE set at
 * construction, and useFake makes the app run it as the claudeCommand. Each run logs its
 * arguments, working folder, pid and input under log/ beside the script, and the accessors read
 * those files back. In print mode the script answers the whole prompt from rules that answer,
 * hangOn and endBySignal write under rules/. Otherwise it speaks a line protocol on its input and
 * output, with replies chosen by text found in each input line.
 */
#include "fake_claude.h"

#include "app.h"
#include "json.h"

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <map>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kstest {

namespace {

// Gives each Mode the MODE word that the script's case statements test. The fallback "exit"
// matches none of them, so the script reads until end of input, prints the "bye" result and exits
// 0.
const char* modeName(FakeClaude::Mode m) {
    switch (m) {
    case FakeClaude::Mode::ExitOnEof: return "exit";
    case FakeClaude::Mode::IgnoreEof: return "ignore";
    case FakeClaude::Mode::IgnoreTerm: return "ignore-term";
    case FakeClaude::Mode::ExitAtOnce: return "exit-at-once";
    case FakeClaude::Mode::NoRead: return "noread";
    case FakeClaude::Mode::Grandchild: return "grandchild";
    case FakeClaude::Mode::EscapedChild: return "escaped";
    case FakeClaude::Mode::ClosedInput: return "closed-input";
    case FakeClaude::Mode::Print: return "print";
    case FakeClaude::Mode::QuietEof: return "quiet";
    case FakeClaude::Mode::LateResult: return "late";
    }
    return "exit";
}

// In print mode the whole input is saved as the prompt. The first rule folder, in glob order,
// whose match occurs in the prompt decides the output, error text, hang, signal and exit code. If
// no rule matches, the script exits 9. In the other modes, args is written to a temporary file and
// then moved, so a reader never sees it half written. The per-pid copies and the "pid cwd" lines
// in runs feed runs(). An init line carrying the session id always comes before any input is read.
const char* const kScript = R"SH(
if [ "$MODE" = print ]; then
  # Builtins wherever possible: the tests run many of these on a busy machine.
  dir=${0%/*}; log=$dir/log
  [ -d "$log" ] || mkdir -p "$log"
  printf '%s\0' "$@" > "$log/args"; pwd > "$log/cwd"; echo $$ > "$log/pid"; echo run >> "$log/runs"
  cat > "$log/prompt"
  IFS= read -r -d '' prompt < "$log/prompt"
  for rule in "$dir"/rules/*; do
    [ -d "$rule" ] || continue
    IFS= read -r -d '' match < "$rule/match"
    if [[ $prompt == *"$match"* ]]; then
      # A large answer is copied by cat: bash reads big files slowly.
      IFS= read -r -N 65537 text < "$rule/out"
      if [ ${#text} -gt 65536 ]; then cat "$rule/out"; else printf '%s' "$text"; fi
      IFS= read -r -d '' text < "$rule/err"; printf '%s' "$text" >&2
      if [ -f "$rule/hang" ]; then while :; do sleep 1; done; fi
      if [ -f "$rule/signal" ]; then read -r sig < "$rule/signal"; ulimit -c 0; kill -s "$sig" $$; fi
      read -r code < "$rule/code"; exit "$code"
    fi
  done
  printf 'no answer for this prompt\n' >&2
  exit 9
fi
log="$(dirname "$0")/log"
mkdir -p "$log"
printf '%s\0' "$@" > "$log/args.tmp" && mv "$log/args.tmp" "$log/args"
printf '%s\0' "$@" > "$log/args.$$"
pwd > "$log/cwd"
echo $$ > "$log/pid"
printf '%s %s\n' $$ "$PWD" >> "$log/runs"
case $MODE in
  exit-at-once) printf '{"type":"result","result":"early"}\nlast words'; exit 5 ;;
  ignore-term) trap '' TERM ;;
  grandchild) sleep 1000 & echo $! > "$log/grandchild" ;;
  escaped) setsid sleep 1000 & echo $! > "$log/grandchild" ;;
  closed-input) exec 0<&- ;;
  late) trap '' TERM ;;
esac
sid=fake-1
[ -f "${0%/*}/session-id" ] && IFS= read -r sid < "${0%/*}/session-id"
printf '{"type":"system","subtype":"init","session_id":"%s"}\n' "$sid"
case $MODE in
  noread|closed-input) while :; do sleep 1; done ;;
esac
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$log/input"
  printf '%s\n' "$line" >> "$log/input.$$"
  case "$line" in
    *'"type":"control_request"'*)
      [[ $line =~ \"request_id\":\"([^\"]*)\" ]] && id=${BASH_REMATCH[1]}
      printf '{"type":"control_response","response":{"subtype":"success","request_id":"%s"}}\n' "$id" ;;
    *'"type":"control_response"'*) printf '{"type":"system","subtype":"answer_seen"}\n' ;;
    *'"text":"awkward"'*) printf 'crlf\r\ncrcr\r\r\n\r\n\n\r\nlone\rcr\n\nend\n' ;;
    *'"text":"permission please"'*)
      printf '{"type":"control_request","request_id":"perm-1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}}\n' ;;
    *'"text":"bad bytes"'*)
      printf '{"bad":"\xff\xfe ok \xe2\x82"}\n'
      printf 'err \xc3' >&2; sleep 0.3; printf '\xa9 done\n' >&2 ;;
    *'"text":"stderr"'*) printf 'oops\n' >&2 ;;
    *'"text":"cr at end"'*) printf '{"type":"result","result":"cut"}\ntail\r'; exit 0 ;;
    *'"text":"exit now"'*) printf '{"type":"result","result":"final"}\n'; exit 3 ;;
    *'"text":"hold"'*) ;;
    *'"text":"crash"'*) exit 7 ;;
    *'"text":"fail"'*) printf '{"type":"result","is_error":true,"result":"it broke","total_cost_usd":0.12}\n' ;;
    *'"text":"endless line"'*) printf '{"type":"stream_event","blob":"'; tr '\0' x < /dev/zero ;;
    *'"text":"long line '*)
      [[ $line =~ \"text\":\"long\ line\ ([0-9]+)\" ]] && size=${BASH_REMATCH[1]}
      printf '{"type":"stream_event","blob":"'; head -c "$size" /dev/zero | tr '\0' x; printf '"}\n'
      printf '{"type":"result","is_error":false,"result":"after the long line","total_cost_usd":0.01}\n' ;;
    *'"text":"flood"'*) yes '{"type":"stream_event","event":"flood"}' | head -n 20000 ;;
    *'"text":"write '*)
      [[ $line =~ \"text\":\"write\ ([A-Za-z0-9._-]+)\" ]] && printf 'written by the task\n' > "${BASH_REMATCH[1]}"
      printf '{"type":"result","is_error":false,"result":"wrote","total_cost_usd":0.01}\n' ;;
    *'"text":"commit"'*)
      printf 'committed by the task\n' > agent.txt
      git add -A >/dev/null 2>&1 && git commit -qm 'work of the agent' >/dev/null 2>&1
      printf '{"type":"result","is_error":false,"result":"committed","total_cost_usd":0.01}\n' ;;
    *'"type":"user"'*) printf '{"type":"result","is_error":false,"result":"done","total_cost_usd":0.01}\n' ;;
  esac
done
case $MODE in
  ignore|ignore-term) while :; do sleep 1; done ;;
  quiet) exit 0 ;;
  late)
    : > "$log/eof"
    while [ ! -e "$log/release" ]; do sleep 0.05; done
    printf '{"type":"result","result":"late"}\n'
    exit 0 ;;
esac
printf '{"type":"result","result":"bye"}\n'
exit 0
)SH";

// getline yields no trailing empty item. So "a\nb\n" gives two items and empty text gives none,
// which lets runCount count lines directly.
std::vector<std::string> lines(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, sep)) out.push_back(item);
    return out;
}

}  // namespace

FakeClaude::FakeClaude(Mode mode) {
    // The MODE assignment sits between the shebang and the script body, so every test of $MODE in
    // the script sees it. The chmod makes the file runnable as a command.
    program_ = dir_.write("claude", std::string("#!/bin/bash\nMODE=") + modeName(mode) + "\n" + kScript);
    ::chmod(program_.c_str(), 0755);
}

FakeClaude::~FakeClaude() {
    // A child that left the program's group is out of the session's reach.
    int child = grandchild();
    // Only the grandchild and escaped modes write log/grandchild. The check for a value above 0
    // keeps kill away from an unset pid.
    if (child > 0 && processAlive(child)) ::kill(child, SIGKILL);
}

void FakeClaude::addRule(const std::string& match, const std::string& out, const std::string& err, int code,
                         bool hang) {
    char name[32];
    // Rule folders are zero-padded and numbered in the order they were added, such as rules/0000/
    // and then rules/0001/. Glob order then matches that order, and the earliest matching rule
    // wins.
    std::snprintf(name, sizeof name, "rules/%04d/", rules_++);
    const std::string rule = name;
    dir_.write(rule + "match", match);
    dir_.write(rule + "out", out);
    dir_.write(rule + "err", err);
    // The code is written as text because the script reads it with read -r before calling exit.
    dir_.write(rule + "code", std::to_string(code));
    if (hang) dir_.write(rule + "hang", "");
}

void FakeClaude::answer(const std::string& match, const std::string& out, int code, const std::string& err) {
    addRule(match, out, err, code, false);
}

void FakeClaude::hangOn(const std::string& match, const std::string& out, const std::string& err) {
    addRule(match, out, err, 0, true);
}

void FakeClaude::endBySignal(const std::string& match, const std::string& signal, const std::string& err) {
    addRule(match, "", err, 0, false);
    char name[32];
    // rules_ - 1 names the rule that addRule just made. The script sends the signal to itself
    // before it reads the code, so the 0 written here only applies if the signal does not end it.
    std::snprintf(name, sizeof name, "rules/%04d/signal", rules_ - 1);
    dir_.write(name, signal + "\n");
}

void FakeClaude::reportSession(const std::string& id) {
    std::string quoted;
    // dumpString yields a quoted JSON string, and dropping its first and last characters leaves
    // the escaped body. For example, a"b becomes "a\"b" and then a\"b. The script pastes that
    // between quotes in its init line.
    ksjson::Json::dumpString(id, quoted);
    dir_.write("session-id", quoted.substr(1, quoted.size() - 2) + "\n");
}

std::string FakeClaude::prompt() const { return dir_.read("log/prompt"); }

// Print runs append "run" and other runs append "pid cwd", so each run adds one line in either
// mode.
int FakeClaude::runCount() const { return int(lines(dir_.read("log/runs"), '\n').size()); }

std::vector<std::string> FakeClaude::args() const { return lines(dir_.read("log/args"), '\0'); }
std::vector<std::string> FakeClaude::input() const { return lines(dir_.read("log/input"), '\n'); }
std::vector<FakeClaude::Run> FakeClaude::runs() const {
    std::vector<Run> out;
    for (const std::string& line : lines(dir_.read("log/runs"), '\n')) {
        size_t space = line.find(' ');
        // Print-mode "run" lines have no space and are skipped, because only the other modes keep
        // per-pid files.
        if (space == std::string::npos) continue;
        Run r;
        r.pid = std::atoi(line.substr(0, space).c_str());
        r.cwd = line.substr(space + 1);
        r.args = lines(dir_.read("log/args." + std::to_string(r.pid)), '\0');
        r.input = lines(dir_.read("log/input." + std::to_string(r.pid)), '\n');
        out.push_back(std::move(r));
    }
    return out;
}

std::string FakeClaude::cwd() const {
    std::string c = dir_.read("log/cwd");
    // pwd ends its output with a newline, and this removes it.
    if (!c.empty() && c.back() == '\n') c.pop_back();
    return c;
}
// Each run overwrites log/pid and log/cwd, so these report the latest run.
int FakeClaude::pid() const { return numberIn(dir_.at("log/pid")); }
int FakeClaude::grandchild() const { return numberIn(dir_.at("log/grandchild")); }

const std::vector<std::string> kReadOnlyArgs = {"--print", "--disallowedTools", "Edit",     "Write",   "NotebookEdit",
                                                "Bash",    "Task",              "WebFetch", "WebSearch"};

void useFake(AppFixture& fx, const FakeClaude& fake, std::vector<ksindex::Root> roots, const std::string& claude) {
    fx.app().changeSettings([&](ksws::Config& c) {
        // The roots replace the whole list, and the claude settings are parsed from the given
        // text.
        c.claudeCommand = fake.program();
        c.roots = std::move(roots);
        c.claude = ksjson::Json::parse(claude);
    });
}

}  // namespace kstest
