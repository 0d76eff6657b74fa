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
//   giant LENGTH   a header announcing LENGTH bytes and that many filler
//                  bytes ("endless": a huge length and filler for ever),
//                  then as echo
//   endless-header [BYTES]
//                  a header that never ends (filler for ever); with BYTES,
//                  that many filler bytes, then as echo
//   fork PIDFILE [exit]
//                  starts a child in its process group that ignores SIGTERM
//                  and writes its pid to PIDFILE; then as echo, or with
//                  "exit" ends at once (the child outlives it)
//   stubborn       ignores SIGTERM, writes "stubborn PID\n" to stderr, and
//                  never ends on its own, not even at the end of its input
//   burst COUNT SIZE
//                  COUNT messages at once, fakeLspBigBody(0..COUNT-1, SIZE),
//                  then as echo
//   bodies SIZE...  one message of each size at once, message n being
//                  fakeLspBigBody(n, SIZE n), then as echo
#pragma once

#include "process_tree.h"
#include "temp_home.h"

#include <string>
#include <vector>

namespace kstest {

// A shell command line that starts the fake in the given mode (arguments
// quoted).
std::string fakeLspCommand(const std::string& mode, const std::vector<std::string>& args = {});

// Message number n of a burst: a JSON object of about `size` bytes whose
// text holds escapes, non-ASCII characters and its number, so that a copy
// cut short, joined to another or put out of order does not compare equal.
std::string fakeLspBigBody(int n, size_t size);

}  // namespace kstest
