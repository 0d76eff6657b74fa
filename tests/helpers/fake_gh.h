// A stand-in for the GitHub command-line program: a bash script in a
// temporary folder that records each call (working folder and arguments) and
// answers with canned output, error output and exit code, or never answers.
//
// A call is known by its first two arguments joined by a blank ("pr list",
// "auth status"; "--version" and "api" alone). Its answer is the one set for that key
// and the call's working folder, else the one set for the key alone, else
// nothing with exit 0. For "api" calls, the file named by a "body=@<file>"
// argument is copied, with its mode, before the answer.
#pragma once

#include "fixture.h"

#include <string>
#include <vector>

namespace kstest {

class FakeGh {
public:
    // folderName: the folder that holds the program (it may hold a blank).
    explicit FakeGh(const std::string& folderName = "bin");

    // The folder that holds "gh", to put first on PATH, and the program.
    std::string binDir() const { return dir_.at(folder_); }
    std::string program() const { return dir_.at(folder_ + "/gh"); }

    // Answer for calls of `key`; with folder, only for calls made there.
    void answer(const std::string& key, const std::string& out, int code = 0, const std::string& err = "",
                const std::string& folder = "");

    // Calls of `key` print nothing and never end (until they are stopped).
    void hang(const std::string& key);

    // Calls of `key` end by this signal ("KILL", "SEGV", ...), printing nothing.
    void endBySignal(const std::string& key, const std::string& signal);

    // Replaces the program with these bytes (still executable), such as a
    // script whose interpreter is missing: a gh that cannot start.
    void replaceProgram(const std::string& bytes);

    // Every call so far, each as "<working folder>|[arg1][arg2]...".
    std::vector<std::string> calls() const;
    // The arguments of the calls so far, each as "[arg1][arg2]...".
    std::vector<std::string> argLines() const;
    // What the last "api" call found in its body file, and that file's mode
    // in octal ("" when it found none).
    std::string body() const { return dir_.read("body.txt"); }
    std::string bodyMode() const;
    // The body file's path as given to the last "api" call.
    std::string bodyPath() const;

private:
    TempDir dir_;
    std::string folder_;
};

}  // namespace kstest
