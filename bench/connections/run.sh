#!/usr/bin/env bash
# Lock-out figures of the real program under Xvfb, before (the program of a
# given commit, default the one before the user's new connections outlasted
# a flood of connections without the token, built in a temporary worktree;
# 073295a is the one before such connections were bounded at all) and after
# (this tree), each in a fresh process. Not part of CI.
#   bench/connections/run.sh [before-commit]
# BEFORE_PROGRAM=<file> uses a program built already instead of a checkout.
set -euo pipefail
cd "$(dirname "$0")/../.."
BEFORE=${1:-98fac42}

command -v xvfb-run >/dev/null || apt-get install -y --no-install-recommends xvfb xauth >/dev/null
BUILD=$PWD/build-bench
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKS_BUILD_TESTS=OFF -DKS_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target kestrova connections_bench -j3 >/dev/null

OUT=$(mktemp -d)
TREE=$OUT/before-tree
cleanup() {
    [ -n "${BEFORE_PROGRAM:-}" ] || git worktree remove --force "$TREE" >/dev/null 2>&1 || true
    rm -rf "$OUT"
}
trap cleanup EXIT
if [ -z "${BEFORE_PROGRAM:-}" ]; then
    git worktree add --detach "$TREE" "$BEFORE" >/dev/null 2>&1
    cmake -S "$TREE" -B "$TREE/build" -DCMAKE_BUILD_TYPE=Release -DKS_BUILD_TESTS=OFF >/dev/null
    cmake --build "$TREE/build" --target kestrova -j3 >/dev/null
    BEFORE_PROGRAM=$TREE/build/kestrova
fi

for side in before after; do
    program=$BEFORE_PROGRAM
    [ "$side" = before ] || program=$BUILD/kestrova
    xvfb-run -a -s "-screen 0 1920x1080x24" "$BUILD/connections_bench" "$program" "$OUT/$side" "$side" || true
done
