#!/usr/bin/env bash
# Saves beside 200,000 names against saves beside ten (save_bench.cpp), on
# this tree and, when a commit is given, on that commit's tree as well (the
# same bench program built there in a temporary worktree), one after the
# other. Not part of CI.
#   bench/save/run.sh [before-commit] [NAMES] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
BEFORE=${1:-}
NAMES=${2:-200000}
ROUNDS=${3:-40}
BUILD=${BUILD:-build}
[ -f "$BUILD/CMakeCache.txt" ] || ./scripts/configure.sh test "$BUILD"
cmake --build "$BUILD" --target save_bench -j3 >/dev/null

if [ -n "$BEFORE" ]; then
    TREE=$(mktemp -d)/before
    trap 'git worktree remove --force "$TREE" >/dev/null 2>&1 || true' EXIT
    git worktree add --detach "$TREE" "$BEFORE" >/dev/null 2>&1
    mkdir -p "$TREE/bench/save"
    cp bench/save/save_bench.cpp "$TREE/bench/save/"
    cmake -S "$TREE" -B "$TREE/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_BUILD_TESTS=OFF \
        -DKS_BUILD_BENCH=ON -DKS_BUILD_FUZZ=OFF >/dev/null
    cmake --build "$TREE/build" --target save_bench -j3 >/dev/null
    echo "before ($BEFORE):"
    "$TREE/build/save_bench" "$NAMES" "$ROUNDS"
fi
echo "after (this tree):"
"$BUILD/save_bench" "$NAMES" "$ROUNDS"
