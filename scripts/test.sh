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

# Each configuration states every option it relies on (scripts/configure.sh),
# so a build folder that run.sh configured still gets its tests; ctest fails
# when it finds none.
run_suite() {  # configuration build-folder
  local dir=$2
  "$here/scripts/configure.sh" "$1" "$dir"
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && xvfb-run -a -s "-screen 0 1920x1080x24" \
     ctest --output-on-failure --no-tests=error -j"$jobs" --timeout 600)
}

# The benchmarks are compiled (never run here) so that none can fall behind
# the code it drives; the sanitizer build compiles the fuzz targets.
run_suite test "$here/build"
if [ "${KS_SKIP_SANITIZE:-}" != "1" ]; then
  # The accessibility bridge keeps strings from GLib's allocator for the
  # life of the process; GLib cannot be suppressed without hiding our own
  # leaks, so the bridge stays off here.
  NO_AT_BRIDGE=1 run_suite sanitize "$here/build-asan"
fi
