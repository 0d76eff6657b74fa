#!/usr/bin/env bash
# A task's merge through the task manager against plain `git merge --no-ff`
# of the same change and against the same steps by hand (add -A and commit
# in the task's worktree, merge --no-ff, worktree remove, branch -d): 3,000
# files with 100 changed and 100 added, and 20,000 changed paths; median of
# alternating runs, both trees checked equal.
# Not part of CI. Usage: bench/tasks/run.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=build-bench
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKS_BUILD_TESTS=OFF -DKS_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target merge_bench -j3 >/dev/null
"$BUILD/merge_bench" "${1:-5}"
