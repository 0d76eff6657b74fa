#!/usr/bin/env bash
# Index benchmark on the Linux kernel tree (Debian linux-source-6.1), warm
# cache, side by side in one run: full index runs (index_bench around
# ksindex::Index), `fdfind -HI --type f` and `find -type f`; then the index's
# resident memory per file against the bytes of the paths.
# Not part of CI. Usage: bench/index/run.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
RUNS=${1:-7}

missing=()
[ -f /usr/src/linux-source-6.1.tar.xz ] || missing+=(linux-source-6.1)
command -v fdfind >/dev/null || missing+=(fd-find)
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
TREE=$(cd "$TREE" && pwd)

BUILD=build-bench
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKS_BUILD_TESTS=OFF -DKS_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target index_bench -j4 >/dev/null

# Warm the cache with each tool once.
fdfind -HI --type f . "$TREE" >/dev/null
find "$TREE" -type f >/dev/null
"$BUILD/index_bench" "$TREE" 1 >/dev/null

ms() { local t0 t1; t0=$(date +%s%N); "$@" >/dev/null; t1=$(date +%s%N); echo $(((t1 - t0) / 1000)); }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

fd_us=()
find_us=()
for _ in $(seq "$RUNS"); do
    fd_us+=("$(ms fdfind -HI --type f . "$TREE")")
    find_us+=("$(ms find "$TREE" -type f)")
done
OUT=$("$BUILD/index_bench" "$TREE" "$RUNS")
val() { awk -v k="$1" '$1 == k {print $2}' <<<"$OUT"; }

fd_med=$(printf '%s\n' "${fd_us[@]}" | median)
find_med=$(printf '%s\n' "${find_us[@]}" | median)
idx_ms=$(val run_ms_median)
files=$(val files)
fd_files=$(fdfind -HI --type f . "$TREE" | wc -l)
find_files=$(find "$TREE" -type f | wc -l)
rss=$(($(val rss_after_first_run) - $(val rss_before)))
rss_all=$(($(val rss_after_all_runs) - $(val rss_before)))

echo "Kernel tree: $TREE"
echo "Files: index $files, fd $fd_files, find $find_files (the index skips its skipped folders)"
awk -v i="$idx_ms" -v f="$fd_med" -v g="$find_med" 'BEGIN {
    printf "Median of %s warm runs (ms):  index %.1f   fd %.1f   find %.1f\n", '"$RUNS"', i, f / 1000, g / 1000
    printf "Index / fd: %.2f   (target <= 1.00)\n", i / (f / 1000)
}'
echo "Index runs (ms):$(awk '$1 == "run_ms_all" {$1 = ""; print}' <<<"$OUT")"
awk -v n="$files" -v rss="$rss" -v all="$rss_all" -v store="$(val store_bytes)" \
    -v abs="$(val abs_path_bytes)" -v ws="$(val ws_path_bytes)" 'BEGIN {
    printf "Resident memory of the index after its first run: %.1f MiB = %.1f bytes/file (after all runs: %.1f bytes/file)\n", rss / 1048576, rss / n, all / n
    printf "Entry store: %.1f bytes/file\n", store / n
    printf "Path bytes per file: absolute %.1f, workspace %.1f\n", abs / n, ws / n
    printf "Memory / absolute path bytes: %.2f   (target <= 2.00)\n", rss / abs
}'
