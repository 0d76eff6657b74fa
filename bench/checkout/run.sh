#!/usr/bin/env bash
# The user's checkout, merge and pull of a branch that changes FILES files
# through the routes, against git's own command in a twin copy; both trees
# checked equal each run; median of alternating runs. Not part of CI.
# Usage: bench/checkout/run.sh [runs] [files] [checkout|merge|pull|all]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=build-bench
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKS_BUILD_TESTS=OFF -DKS_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target checkout_bench -j3 >/dev/null
modes=${3:-all}
[ "$modes" = all ] && modes="checkout merge pull"
for mode in $modes; do
  "$BUILD/checkout_bench" "${1:-7}" "${2:-20000}" "$mode"
done
