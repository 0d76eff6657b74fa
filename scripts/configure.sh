#!/usr/bin/env bash
# The build configurations of run.sh and test.sh, and tsan for the race
# check (README). Each states every option it relies on, so that a build
# folder configured by one and then by another gets what the second asks
# for, not what the first left in its cache.
#   scripts/configure.sh run|test|sanitize|tsan BUILD-FOLDER
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 2 ] || { echo "usage: $0 run|test|sanitize|tsan BUILD-FOLDER" >&2; exit 2; }
case $1 in
  run)      options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_BUILD_TESTS=OFF -DKS_BUILD_BENCH=OFF
                     -DKS_BUILD_FUZZ=OFF -DKS_SANITIZE=OFF -DKS_TSAN=OFF) ;;
  test)     options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_BUILD_TESTS=ON -DKS_BUILD_BENCH=ON
                     -DKS_BUILD_FUZZ=OFF -DKS_SANITIZE=OFF -DKS_TSAN=OFF) ;;
  sanitize) options=(-DCMAKE_BUILD_TYPE=Debug -DKS_BUILD_TESTS=ON -DKS_BUILD_BENCH=OFF
                     -DKS_BUILD_FUZZ=ON -DKS_SANITIZE=ON -DKS_TSAN=OFF) ;;
  # Races: the thread sanitizer, which cannot be combined with the others.
  tsan)     options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_BUILD_TESTS=ON -DKS_BUILD_BENCH=OFF
                     -DKS_BUILD_FUZZ=OFF -DKS_SANITIZE=OFF -DKS_TSAN=ON) ;;
  *) echo "usage: $0 run|test|sanitize|tsan BUILD-FOLDER" >&2; exit 2 ;;
esac
cmake -S "$here" -B "$2" "${options[@]}" >/dev/null
