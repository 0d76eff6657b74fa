#!/usr/bin/env bash
# Sends to a child that does not read its input (input_bench.cpp), against
# the same sends to one that reads. Not part of CI.
# Usage: bench/input/run.sh [lsp|agent|terminal ...] [sends] [MiB]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build-bench}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKS_BUILD_TESTS=OFF -DKS_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target input_bench -j3 >/dev/null
"$BUILD/input_bench" "$@"
