/*
 * Drives the real program. The constructor writes its settings; launch spawns it through a shell
 * that execs it; start waits for the session file and reads the port and token that post then
 * uses. endBy and expectEnded check for an orderly exit that leaves no descendants. The destructor
 * kills the program's process group and then every child, so a test that fails midway leaves
 * nothing running.
 */
#include "running_program.h"

#include "eventually.h"
#include "fixture.h"
#include "process_tree.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

namespace kstest {

static_assert(kProgramExitMs > ksproc::kShutdownWriteBoundMs + 30000,
              "a test waits longer for the program's end than a git write may hold it");

bool skipWithoutDisplay() {
    static int display = -1;
    // gtk_init_check runs once per process, and its result is cached in the static.
    if (display < 0) display = gtk_init_check(nullptr, nullptr) ? 1 : 0;
    if (display == 1) return false;
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") ADD_FAILURE() << "no display under CI";
    return true;
}

namespace {

std::string errorsSaid(const RunningProgram& p) {
    const std::string said = p.errors();
    return said.empty() ? std::string() : "; its error output: " + said;
}

}  // namespace

RunningProgram::RunningProgram(ProgramLayout& layout, const ksjson::Json& settings) : l(layout) {
    l.t.mkdir("config/kestrova");
    l.t.write("config/kestrova/kestrova.json", settings.dump());
}

RunningProgram::~RunningProgram() {
    // A negative pid signals the whole process group whose id is pid.
    if (pid > 0 && !reaped) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    killChildren();
}

bool RunningProgram::reap() {
    // Once reaped, the saved status is kept and waitpid is not called again for a pid that may be
    // reused.
    if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
    return reaped;
}

std::string RunningProgram::launch(const std::string& before) {
    std::string err;
    // Without errorFile, "2>&1" comes after ">/dev/null", so error output is discarded too.
    const std::string errorsTo = errorFile.empty() ? std::string("&1") : ksproc::quote(errorFile);
    // exec replaces the shell with the program, so child.pid is the program's own pid.
    if (!ksproc::spawnPiped(before + "exec " + ksproc::quote(l.program) + " >/dev/null 2>" + errorsTo, l.t.path(),
                            l.env, false, child, err))
        return err;
    pid = child.pid;
    return "";
}

std::string RunningProgram::errors() const { return errorFile.empty() ? std::string() : readFile(errorFile); }

std::string RunningProgram::start(const std::string& before) {
    const std::string err = launch(before);
    if (!err.empty()) return err;
    // Waiting stops when the session file has content or when the program has ended.
    if (!eventually([&] { return !readFile(l.sessionFile()).empty() || reap(); }, kProgramStartMs))
        return "no session file" + errorsSaid(*this);
    if (reaped) return "the program ended early with status " + std::to_string(status) + errorsSaid(*this);
    char token[64] = {0};
    // The token is read as at most 48 characters into a 64-byte buffer; both the port and the
    // token must parse.
    if (std::sscanf(readFile(l.sessionFile()).c_str(), "http://127.0.0.1:%d/?token=%48s", &port, token) != 2)
        return "unreadable session file";
    auth = {{"x-kestrova-token", token}};
    return "";
}

HttpReply RunningProgram::post(const std::string& path, const std::string& body) {
    return httpRequest(port, "POST", path, body, auth, kWaitMs);
}

// Bounds for a busy machine and a sanitizer build; the time it takes is
// measured in bench/.
void RunningProgram::endBy(int sig) {
    ::kill(pid, sig);
    expectEnded();
}

void RunningProgram::expectEnded() {
    EXPECT_TRUE(eventually([&] { return reap(); }, kProgramExitMs))
        << "still running " << kProgramExitMs / 1000 << " s after it was asked to end";
    // Descendants are waited for separately, since the program itself may end before its children
    // do.
    const bool allGone = eventually([] { return livingDescendants().empty(); }, kProgramExitMs);
    std::string left;
    // The list is read again after waiting, for the ps report.
    for (int descendant : livingDescendants()) left += (left.empty() ? "" : ",") + std::to_string(descendant);
    EXPECT_TRUE(allGone) << (left.empty() ? "" : shOut("ps -o pid,pgid,ppid,args -p " + left));
    if (reaped) {
        // The exit status is checked only once the program has been reaped; a program that did not
        // end has already failed above.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

}  // namespace kstest
