#!/usr/bin/env bash
# Memory and delivery figures of the hardening work, before (the whole tree
# of a given commit, default the one before the hardening merge, checked out
# in a temporary worktree and built there) and after (this tree), each
# scenario in a fresh process. Not part of CI.
#   bench/hardening/run.sh [before-commit] [scenario...]
# BEFORE_TREE=<folder> uses a checkout of the older commit already built
# there (<folder>/build/libkestrova_core.a) instead of a temporary one.
set -euo pipefail
cd "$(dirname "$0")/../.."
BEFORE=${1:-8edae10}
shift || true
SCENARIOS=${*:-static first body ws pings}
BUILD=${BUILD:-build}
[ -f "$BUILD/CMakeCache.txt" ] || cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target kestrova_core -j3 >/dev/null
OUT=$(mktemp -d)
TREE=${BEFORE_TREE:-$OUT/before-tree}
cleanup() {
    [ -n "${BEFORE_TREE:-}" ] || git worktree remove --force "$TREE" >/dev/null 2>&1 || true
    rm -rf "$OUT"
}
trap cleanup EXIT
LIBS="$(pkg-config --libs gio-2.0 libpcre2-8) -lcrypto -pthread"

if [ -z "${BEFORE_TREE:-}" ]; then
    git worktree add --detach "$TREE" "$BEFORE" >/dev/null 2>&1
    cmake -S "$TREE" -B "$TREE/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_BUILD_TESTS=OFF >/dev/null
    cmake --build "$TREE/build" --target kestrova_core -j3 >/dev/null
fi
# The same bench program, built against each tree's headers and library
# (the bounded-read scenario needs the newer workspace, so it runs "after"
# only, in both of its modes).
g++ -std=c++17 -O2 -DKS_BENCH_BEFORE $(find "$TREE/src" -type d -printf " -I%p") bench/hardening/hardening_bench.cpp \
    "$TREE/build/libkestrova_core.a" $LIBS -o "$OUT/before"
g++ -std=c++17 -O2 $(find src -type d -printf " -I%p") bench/hardening/hardening_bench.cpp "$BUILD/libkestrova_core.a" $LIBS -o "$OUT/after"

for s in $SCENARIOS; do
    for which in before after; do
        mkdir -p "$OUT/w-$which-$s"
        echo -n "$which: "; "$OUT/$which" "$s" "$OUT/w-$which-$s" || true
        rm -rf "$OUT/w-$which-$s"
    done
done
mkdir -p "$OUT/r"
echo -n "before: "; "$OUT/after" read "$OUT/r" old
echo -n "after: "; "$OUT/after" read "$OUT/r" new
