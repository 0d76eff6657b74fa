#!/usr/bin/env bash
# Git status benchmark on the Linux kernel tree (Debian linux-source-6.1)
# committed once into a cached repository, then 1,000 files changed, 100 of
# them staged, and 100 new files: /api/git/status?stats=1 (git_bench) against
# the floor (the same git commands run one after another here) and against a
# plain `git status`. Warm cache, median of the runs.
# Not part of CI. Usage: bench/git/run.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
RUNS=${1:-5}

if [ ! -f /usr/src/linux-source-6.1.tar.xz ]; then
    apt-get install -y --no-install-recommends linux-source-6.1 >/dev/null ||
        { apt-get update >/dev/null && apt-get install -y --no-install-recommends linux-source-6.1 >/dev/null; }
fi

# The kernel tree is unpacked and committed once into the (git-ignored) cache.
CACHE=bench/cache
REPO=$CACHE/linux-git
export HOME=$(mktemp -d) GIT_CONFIG_NOSYSTEM=1
trap 'rm -rf "$HOME"' EXIT
if [ ! -f "$REPO/.bench-committed" ]; then
    rm -rf "$REPO"
    mkdir -p "$REPO"
    tar -xJf /usr/src/linux-source-6.1.tar.xz -C "$REPO" --strip-components=1
    # Debian's packaging ignores everything at the top level; the upstream
    # rules stay.
    sed -i '/^# Debian packaging: ignore everything/,$d' "$REPO/.gitignore"
    git -C "$REPO" init -q -b main
    git -C "$REPO" -c user.name=bench -c user.email=bench@example.com add -A
    git -C "$REPO" -c user.name=bench -c user.email=bench@example.com commit -q -m tree
    touch "$REPO/.git/info/exclude" && echo .bench-committed >> "$REPO/.git/info/exclude"
    touch "$REPO/.bench-committed"
fi
REPO=$(cd "$REPO" && pwd)

# Back to the commit, then the same changes every time.
git -C "$REPO" reset -q --hard
git -C "$REPO" clean -qfdx -e .bench-committed
git -C "$REPO" ls-files '*.c' | awk 'NR <= 1000' >"$HOME/changed"
while read -r f; do echo "/* bench */" >>"$REPO/$f"; done <"$HOME/changed"
head -n 100 "$HOME/changed" | (cd "$REPO" && xargs git add --)
mkdir -p "$REPO/bench-new"
for i in $(seq 100); do seq "$i" >"$REPO/bench-new/file$i.txt"; done

BUILD=build-bench
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKS_BUILD_TESTS=OFF -DKS_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target git_bench -j3 >/dev/null

G="git --no-optional-locks -c core.quotepath=false -c credential.interactive=never"
floor() {
    $G status --porcelain=v2 --branch --untracked-files=all -z >/dev/null
    $G diff --numstat -z --no-color --no-ext-diff >/dev/null
    $G diff --numstat -z --no-color --no-ext-diff --cached >/dev/null
}
ms() { local t0 t1; t0=$(date +%s%N); "$@" >/dev/null; t1=$(date +%s%N); echo $(((t1 - t0) / 1000)); }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

cd "$REPO"
floor # warm the cache
git status >/dev/null
floor_us=()
plain_us=()
for _ in $(seq "$RUNS"); do
    floor_us+=("$(ms floor)")
    plain_us+=("$(ms git status)")
done
cd - >/dev/null
OUT=$("$BUILD/git_bench" "$REPO" "$RUNS")
val() { awk -v k="$1" '$1 == k {print $2}' <<<"$OUT"; }

floor_med=$(printf '%s\n' "${floor_us[@]}" | median)
plain_med=$(printf '%s\n' "${plain_us[@]}" | median)
route=$(val route_ms_median)
echo "Repository: $REPO ($(git -C "$REPO" ls-files | wc -l) tracked files)"
echo "Files in the status: $(val files)"
awk -v r="$route" -v f="$floor_med" -v p="$plain_med" 'BEGIN {
    printf "Median of %s warm runs (ms):  route %.1f   floor %.1f   git status %.1f\n", '"$RUNS"', r, f / 1000, p / 1000
    printf "Route / floor: %.2f   (target <= 1.20)\n", r / (f / 1000)
    printf "Route / git status: %.2f\n", r / (p / 1000)
}'
echo "Route runs (ms):$(awk '$1 == "route_ms_all" {$1 = ""; print}' <<<"$OUT")"
