#!/usr/bin/env bash
# Memory of the program while a child floods it (see children_bench.cpp).
# Not part of CI. Usage: bench/children/run.sh [scenario...]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=build-bench
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKS_BUILD_TESTS=OFF -DKS_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target children_bench -j3 >/dev/null
for s in ${*:-endless-line long-line lsp-length lsp-header}; do "$BUILD/children_bench" "$s"; done
