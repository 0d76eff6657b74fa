#!/usr/bin/env bash
# The user's checkout of a branch that changes 20,000 files, through
# /api/git/checkout, against `git checkout` of the same branch in a twin
# copy; both trees checked equal each run; median of alternating runs.
# Not part of CI. Usage: bench/checkout/run.sh [runs] [files]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=build-bench
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKS_BUILD_TESTS=OFF -DKS_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target checkout_bench -j3 >/dev/null
"$BUILD/checkout_bench" "${1:-7}" "${2:-20000}"
