#!/usr/bin/env bash
# Agent event benchmark: lines of a fake Claude program reaching one
# WebSocket client as "agent.event", against a reader that only counts the
# program's lines; and the delay from print to event at 100 lines per second.
# Not part of CI. Usage: bench/agent/run.sh [lines]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=build-bench
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKS_BUILD_TESTS=OFF -DKS_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target agent_bench -j3 >/dev/null
"$BUILD/agent_bench" "${1:-200000}"
