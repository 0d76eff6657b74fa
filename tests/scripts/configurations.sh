#!/usr/bin/env bash
# The build folder as a user leaves it: configured by run.sh, then by
# test.sh. The second must get its tests (a cached "no tests" from the first
# once made ctest find nothing and pass). A configure that changes nothing
# rewrites no source, so nothing is rebuilt.
#   configurations.sh SOURCE-FOLDER
set -euo pipefail
src=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$src/scripts/configure.sh" run "$dir"
grep -qx 'KS_BUILD_TESTS:BOOL=OFF' "$dir/CMakeCache.txt" || fail "run.sh's configuration builds tests"
"$src/scripts/configure.sh" test "$dir"
grep -qx 'KS_BUILD_TESTS:BOOL=ON' "$dir/CMakeCache.txt" || fail "test.sh's configuration after run.sh has no tests"
targets=$(cmake --build "$dir" --target help)
grep -qw test_proc <<<"$targets" || fail "no test program is built after run.sh then test.sh"
(cd "$dir" && ctest -N --no-tests=error >/dev/null) || fail "ctest finds no test after run.sh then test.sh"
# The race check's configuration, then test.sh's again: the thread
# sanitizer comes and goes with it.
"$src/scripts/configure.sh" tsan "$dir"
grep -qx 'KS_TSAN:BOOL=ON' "$dir/CMakeCache.txt" || fail "the tsan configuration has no thread sanitizer"
"$src/scripts/configure.sh" test "$dir"
grep -qx 'KS_TSAN:BOOL=OFF' "$dir/CMakeCache.txt" || fail "test.sh's configuration after tsan keeps the thread sanitizer"
# Back to run.sh's: the tests are gone again, as asked.
"$src/scripts/configure.sh" run "$dir"
grep -qx 'KS_BUILD_TESTS:BOOL=OFF' "$dir/CMakeCache.txt" || fail "run.sh's configuration after test.sh builds tests"
grep -qx 'CMAKE_CXX_FLAGS_RELWITHDEBINFO:STRING=-O2 -g -DNDEBUG' "$dir/CMakeCache.txt" ||
  fail "run.sh's configuration after test.sh keeps the tests' debugging flags"

before=$(stat -c %y "$dir/ks_build_info.cpp")
sleep 1
"$src/scripts/configure.sh" run "$dir"
[ "$(stat -c %y "$dir/ks_build_info.cpp")" = "$before" ] || fail "a configure that changes nothing rewrote ks_build_info.cpp"
echo "ok"
