#!/usr/bin/env bash
# Memory and delivery figures of the hardening work, before (the server
# sources of a given commit, default main) and after (this tree), each
# scenario in a fresh process. Not part of CI.
#   bench/hardening/run.sh [before-commit]
set -euo pipefail
cd "$(dirname "$0")/../.."
BEFORE=${1:-main}
BUILD=${BUILD:-build}
cmake --build "$BUILD" --target kestrova_core -j3 >/dev/null
LIBS="$BUILD/libkestrova_core.a $(pkg-config --libs gio-2.0 libpcre2-8) -lcrypto -pthread"
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

g++ -std=c++17 -O2 -Isrc bench/hardening/hardening_bench.cpp $LIBS -o "$OUT/after"
# The older server: its net sources and headers, over the same library.
mkdir -p "$OUT/old"
for f in net.h net.cpp net_http.h net_http.cpp net_ws.h net_ws.cpp net_io.h net_io.cpp net_static.cpp; do
    git show "$BEFORE:src/$f" > "$OUT/old/$f"
done
g++ -std=c++17 -O2 -I"$OUT/old" -Isrc bench/hardening/hardening_bench.cpp "$OUT"/old/net*.cpp $LIBS -o "$OUT/before"

for which in before after; do
    for s in static body ws; do
        mkdir -p "$OUT/w-$which-$s"
        echo -n "$which: "; "$OUT/$which" "$s" "$OUT/w-$which-$s"
        rm -rf "$OUT/w-$which-$s"
    done
done
mkdir -p "$OUT/r"
echo -n "before: "; "$OUT/after" read "$OUT/r" old
echo -n "after: "; "$OUT/after" read "$OUT/r" new
