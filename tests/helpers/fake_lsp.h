// A fake language server of the tests' own.
//
// The fake is the test program itself, started again with a marker argument:
// a start-up hook runs the fake and exits before the tests' main runs, so the
// fake needs nothing but the test binary.
//
//   echo [RECORD]  writes "started PID CWD\n" to stderr, then answers every
//                  framed message on stdin with the same body, framed;
//                  with RECORD, appends every byte read from stdin to that
//                  file. Ends at the end of its input.
#pragma once

#include "process_tree.h"
#include "temp_home.h"

#include <string>
#include <vector>

namespace kstest {

// A shell command line that starts the fake in the given mode (arguments
// quoted).
std::string fakeLspCommand(const std::string& mode, const std::vector<std::string>& args = {});

}  // namespace kstest
