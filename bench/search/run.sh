#!/usr/bin/env bash
# Text-search benchmark on the Linux kernel tree (Debian linux-source-6.1),
# warm cache: the search functions with no hit cap against
# `rg -uu --no-unicode` on the very same file list (one rg process), runs
# alternating with the same queries through /api/search/text, medians; hit
# counts must agree before a ratio prints. rg's own walk of the root (same
# skipped folders, same size cap) runs beside: it is the fairer reference,
# since rg pre-examines every path it is given on one thread, a cost its walk
# does not pay. Then file-name search latency, the route's fixed cost and the
# server's resident memory around 50 searches.
# Not part of CI. Usage: bench/search/run.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
RUNS=${1:-7}

missing=()
[ -f /usr/src/linux-source-6.1.tar.xz ] || [ -d bench/cache/linux-source-6.1 ] || missing+=(linux-source-6.1)
command -v rg >/dev/null || missing+=(ripgrep)
if [ ${#missing[@]} -gt 0 ]; then
    apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null ||
        { apt-get update >/dev/null && apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null; }
fi

# The kernel tree is unpacked once into the (git-ignored) cache folder.
CACHE=bench/cache
TREE=$CACHE/linux-source-6.1
if [ ! -d "$TREE" ]; then
    mkdir -p "$CACHE"
    tar -xJf /usr/src/linux-source-6.1.tar.xz -C "$CACHE"
fi
TREE=$(cd "$TREE" && pwd -P)

BUILD=build-bench
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKS_BUILD_TESTS=OFF -DKS_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target search_bench -j3 >/dev/null

OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
# `a+$`: our `$` matches only at the end of the text, rg's at each line end;
# one line without a line feed makes the two mean the same.
mkdir "$OUT/fixture"
head -c 4194304 /dev/zero | tr '\0' a >"$OUT/fixture/line.txt"

echo "rg: $(rg --version | sed -n 1p)"
# rg takes the whole list on one command line; a 64 MiB stack limit raises
# the kernel's argument space to its 6 MiB ceiling.
ulimit -s 65536
"$BUILD/search_bench" measure "$TREE" "$OUT/fixture" "$OUT" "$RUNS"
