#!/usr/bin/env bash
# The build configurations of run.sh and test.sh, and tsan for the race
# check (README). Each states every option it relies on, so that a build
# folder configured by one and then by another gets what the second asks
# for, not what the first left in its cache.
#   scripts/configure.sh run|test|sanitize|tsan BUILD-FOLDER
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 2 ] || { echo "usage: $0 run|test|sanitize|tsan BUILD-FOLDER" >&2; exit 2; }
# The program a user runs keeps full debugging information. The test builds
# keep line tables only (enough for every backtrace and sanitizer report):
# writing full information into each of a hundred test programs was much of
# CI's time.
full=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g -DNDEBUG" -DCMAKE_CXX_FLAGS_DEBUG="-g")
lines=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_DEBUG="-g1")
case $1 in
  run)      options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_BUILD_TESTS=OFF -DKS_BUILD_BENCH=OFF
                     -DKS_BUILD_FUZZ=OFF -DKS_SANITIZE=OFF -DKS_TSAN=OFF "${full[@]}") ;;
  test)     options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_BUILD_TESTS=ON -DKS_BUILD_BENCH=ON
                     -DKS_BUILD_FUZZ=OFF -DKS_SANITIZE=OFF -DKS_TSAN=OFF "${lines[@]}") ;;
  sanitize) options=(-DCMAKE_BUILD_TYPE=Debug -DKS_BUILD_TESTS=ON -DKS_BUILD_BENCH=OFF
                     -DKS_BUILD_FUZZ=ON -DKS_SANITIZE=ON -DKS_TSAN=OFF "${lines[@]}") ;;
  # Races: the thread sanitizer, which cannot be combined with the others.
  tsan)     options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_BUILD_TESTS=ON -DKS_BUILD_BENCH=OFF
                     -DKS_BUILD_FUZZ=OFF -DKS_SANITIZE=OFF -DKS_TSAN=ON "${lines[@]}") ;;
  *) echo "usage: $0 run|test|sanitize|tsan BUILD-FOLDER" >&2; exit 2 ;;
esac
cmake -S "$here" -B "$2" "${options[@]}" >/dev/null
