#!/usr/bin/env bash
# The token holder's request times under floods of connections without the
# token, beside the same requests with no flood (flood_bench.cpp), on a
# Release build. Not part of CI. Usage: bench/net/run.sh [rounds per flood]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build-bench}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKS_BUILD_TESTS=OFF -DKS_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target flood_bench -j4 >/dev/null
"$BUILD/flood_bench" "$@"
