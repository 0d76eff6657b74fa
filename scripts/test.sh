#!/usr/bin/env bash
# Installs what is missing, builds the program and its tests (plain and with
# sanitizers), compiles the benchmarks and fuzz targets, and runs every test
# under a virtual display.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/deps.sh" --tests
jobs=$(nproc)
# Leaks are checked too; only those inside outside libraries (caches and
# singletons they keep for the life of the process) are suppressed.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$here/scripts/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_suite() {  # build-folder extra-cmake-args...
  local dir=$1; shift
  cmake -S "$here" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && xvfb-run -a -s "-screen 0 1920x1080x24" \
     ctest --output-on-failure -j"$jobs" --timeout 600)
}

# The benchmarks and fuzz targets are compiled (never run here) so that none
# can fall behind the code it drives.
run_suite "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_BUILD_BENCH=ON
if [ "${KS_SKIP_SANITIZE:-}" != "1" ]; then
  # The accessibility bridge keeps strings from GLib's allocator for the
  # life of the process; GLib cannot be suppressed without hiding our own
  # leaks, so the bridge stays off here.
  NO_AT_BRIDGE=1 run_suite "$here/build-asan" -DCMAKE_BUILD_TYPE=Debug -DKS_SANITIZE=ON -DKS_BUILD_FUZZ=ON
fi
