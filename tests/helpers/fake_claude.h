// A stand-in for the Claude command-line program: a bash script in a
// temporary folder that speaks stream-json the way the sessions expect and
// records what it was given there.
//
// On start it records its arguments, working folder and pid, prints an init
// line (conversation id "fake-1" unless reportSession says otherwise), then
// answers each line of standard input:
//   a control request          -> a control response with the same request id
//   a control response         -> {"type":"system","subtype":"answer_seen"}
//   a user message whose text is
//     "awkward"                -> lines ending in CR LF, CR CR LF, a lone CR, blank lines
//     "permission please"      -> a permission request (request id "perm-1")
//     "bad bytes"              -> a line and error output with invalid UTF-8, and
//                                 one character split across two error writes
//     "stderr"                 -> "oops\n" on standard error
//     "cr at end"              -> a result line, then "tail\r" without LF, then exit 0
//     "exit now"               -> a result line, then exit 3 at once
//     "hold"                   -> nothing (the turn stays open)
//     "crash"                  -> exit 7 at once, without a result
//     "fail"                   -> an error result ("it broke", cost 0.12)
//     "flood"                  -> 20000 output lines, no result
//     "endless line"           -> output without a line end, for ever
//     "long line N"            -> one line of about N bytes, then a result
//     "write NAME"             -> writes NAME in its working folder, then a result
//     "commit"                 -> writes agent.txt and commits everything, then a result
//     anything else            -> a result line
// What it does when its input ends, and a few other habits, depend on the mode.
//
// In Print mode it is a one-shot run instead: it reads its whole input as the
// prompt, records it, and answers by the first rule (in the order they were
// added) whose text the prompt contains: the rule's output and error output,
// then its exit code, a hang until it is killed, or its end by a signal. A prompt that no rule
// matches gets "no answer for this prompt" on standard error and exit 9.
#pragma once

#include "app_fixture.h"
#include "claude_run.h"
#include "fixture.h"

#include "indexer.h"
#include "process_tree.h"

#include <string>
#include <vector>

namespace kstest {

class FakeClaude {
public:
    enum class Mode {
        ExitOnEof,        // prints {"type":"result","result":"bye"} then exits 0
        IgnoreEof,        // keeps running until SIGTERM (143)
        IgnoreTerm,       // keeps running, ignores SIGTERM: only SIGKILL ends it (137)
        ExitAtOnce,       // prints a line and an unterminated one, exits 5 without reading
        NoRead,           // never reads its input (a writer meets a full pipe)
        Grandchild,       // like ExitOnEof, plus a child in its group that holds the pipes
        EscapedChild,     // like ExitOnEof, plus a child in a session of its own holding the pipes
        ClosedInput,      // closes its input at once but keeps running
        Print,            // one-shot print mode, answers by rules
        QuietEof,         // exits 0 without a word when its input ends
        LateResult,       // at the end of its input creates log/eof, waits for
                          // log/release, then prints {"type":"result","result":"late"}
    };
    // One start of the program, in start order.
    struct Run {
        int pid = -1;
        std::string cwd;
        std::vector<std::string> args;
        std::vector<std::string> input;
    };
    explicit FakeClaude(Mode mode = Mode::ExitOnEof);
    ~FakeClaude();  // ends a recorded escaped child; removes the folder

    const std::string& program() const { return program_; }
    // The conversation id that later runs report in their init line.
    void reportSession(const std::string& id);
    // Print mode: answer a prompt holding `match` with out / err and exit code.
    void answer(const std::string& match, const std::string& out, int code = 0, const std::string& err = "");
    // Print mode: print out / err for a prompt holding `match`, then hang.
    void hangOn(const std::string& match, const std::string& out = "", const std::string& err = "");
    // Print mode: print err for a prompt holding `match`, then end by this
    // signal ("KILL", "SEGV", ...).
    void endBySignal(const std::string& match, const std::string& signal, const std::string& err = "");
    // Print mode: the last prompt read ("" before any), and how many runs began.
    std::string prompt() const;
    int runCount() const;
    TempDir& dir() { return dir_; }
    // What the last run recorded ("" / empty until it has).
    std::vector<std::string> args() const;
    std::vector<std::string> input() const;  // lines read from standard input
    std::string cwd() const;
    std::vector<Run> runs() const;
    int pid() const;
    int grandchild() const;  // pid of the child it started, -1 when none

private:
    void addRule(const std::string& match, const std::string& out, const std::string& err, int code, bool hang);
    TempDir dir_;
    std::string program_;
    int rules_ = 0;
};

// The arguments a read-only one-shot run gives the program.
extern const std::vector<std::string> kReadOnlyArgs;

// Makes `fake` the application's Claude program, with these roots and these
// Claude settings (JSON text).
void useFake(AppFixture& fx, const FakeClaude& fake, std::vector<ksindex::Root> roots = {},
             const std::string& claude = "{}");

}  // namespace kstest
