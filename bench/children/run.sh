#!/usr/bin/env bash
# Memory of the program while a child floods it (children_bench.cpp), and
# memory, reply size and time of one request whose child prints without end
# or leaves a process holding its output (outputs_bench.cpp).
# Not part of CI. Usage: bench/children/run.sh [scenario...]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build-bench}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKS_BUILD_TESTS=OFF -DKS_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target children_bench outputs_bench -j"$(nproc)" >/dev/null
outputs="commit-hook push-hook message-300mb review-300mb gh-overview gh-status claude-endless post-commit-escape exec-escape"
for s in ${*:-endless-line long-line lsp-length lsp-header $outputs}; do
  case " $outputs " in
    *" $s "*) "$BUILD/outputs_bench" "$s" ;;
    *) "$BUILD/children_bench" "$s" ;;
  esac
done
