// The real program started in a ProgramLayout as a desktop does, with its
// window: its port and session token come from its session file.
#pragma once

#include "http_client.h"
#include "json.h"
#include "proc.h"
#include "program_layout.h"

#include <map>
#include <string>

namespace kstest {

// True when a window test is to be skipped for want of a display; under
// CI=true that is a failure instead.
bool skipWithoutDisplay();

struct RunningProgram {
    ProgramLayout& l;
    ksproc::Child child;
    int pid = -1;
    int status = 0;
    bool reaped = false;
    int port = 0;
    std::map<std::string, std::string> auth;
    // Where the program's error output goes ("": nowhere).
    std::string errorFile;

    // Writes `settings` as the program's settings file.
    RunningProgram(ProgramLayout& layout, const ksjson::Json& settings);
    // Kills what is left of the program and of this process's children.
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    bool reap();
    // Starts the program without waiting for it; "" or what failed.
    // `before` runs in the shell that then becomes the program (as
    // "ulimit -n 1024; ").
    std::string launch(const std::string& before = "");
    // Starts the program and waits for its session file; "" or what failed.
    std::string start(const std::string& before = "");
    // What the program wrote on its error output so far.
    std::string errors() const;
    HttpReply post(const std::string& path, const std::string& body);
    // Sends the signal and checks that the program ends with status 0 and
    // leaves no process of ours.
    void endBy(int sig);
    // The checks of endBy, for a program already asked to end.
    void expectEnded();
};

}  // namespace kstest
