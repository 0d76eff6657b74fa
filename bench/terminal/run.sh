#!/usr/bin/env bash
# Terminal benchmark: throughput of `cat` through a terminal to a WebSocket
# client against a bare pseudo-terminal, and the delay from keystroke to echo.
# Not part of CI. Usage: bench/terminal/run.sh [MiB] [keystrokes]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=build-bench
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKS_BUILD_TESTS=OFF -DKS_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target terminal_bench -j"$(nproc)" >/dev/null
"$BUILD/terminal_bench" "${1:-64}" "${2:-500}"
