#!/usr/bin/env bash
# Language-server relay benchmark: MESSAGES round trips to a fake server that
# answers each message at once, through /api/lsp/send and back as
# "lsp.message" on a WebSocket, side by side with the same fake driven
# directly over its pipes; then the same messages sent in one burst.
#   bench/lsp/run.sh big [MiB] [clients]: the program's memory for one
# message of MiB MiB (57) relayed to that many WebSocket clients (2), beside
# the message's own size.
# Not part of CI. Usage: bench/lsp/run.sh [messages] | big [MiB] [clients]
set -euo pipefail
cd "$(dirname "$0")/../.."
COUNT=${1:-10000}

BUILD=build-bench
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKS_BUILD_TESTS=OFF -DKS_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target lsp_bench -j4 >/dev/null

val() { awk -v k="$1" '$1 == k {print $2}' <<<"$OUT"; }
if [ "$COUNT" = big ]; then
  OUT=$("$BUILD/lsp_bench" --big "${2:-57}" "${3:-2}") || { echo "$OUT"; echo "benchmark failed"; exit 1; }
  grep -q '^check ok$' <<<"$OUT" || { echo "$OUT"; exit 1; }
  echo "One message of $(val big_message_mib) MiB ($(val big_event_mib) MiB as an event) to $(val big_clients) clients, $(val big_seconds) s"
  echo "Program's memory: peak rise $(val big_peak_rise_mib) MiB ($(val big_peak_copies) times the message), held after $(val big_held_after_mib) MiB"
  exit 0
fi
OUT=$("$BUILD/lsp_bench" "$COUNT") || { echo "$OUT"; echo "benchmark failed"; exit 1; }

grep -q '^check ok$' <<<"$OUT" || { echo "$OUT"; exit 1; }
echo "Messages: $COUNT; answered direct $(val direct_seq_answered), through the app $(val app_seq_answered) (all status 200)"
printf '%-34s %12s %12s %12s\n' "run" "msgs/s" "median us" "p99 us"
printf '%-34s %12s %12s %12s\n' "direct over pipes, one at a time" "$(val direct_seq_msgs_per_s)" \
    "$(val direct_seq_rtt_median_us)" "$(val direct_seq_rtt_p99_us)"
printf '%-34s %12s %12s %12s\n' "/api/lsp/send + lsp.message" "$(val app_seq_msgs_per_s)" \
    "$(val app_seq_rtt_median_us)" "$(val app_seq_rtt_p99_us)"
printf '%-34s %12s\n' "direct over pipes, burst" "$(val direct_burst_msgs_per_s)"
printf '%-34s %12s\n' "/api/lsp/send, burst" "$(val app_burst_msgs_per_s)"
awk -v a="$(val added_median_us)" -v p="$(val added_p99_us)" -v r="$(val burst_ratio_app_over_direct)" 'BEGIN {
    printf "Added per round trip: median %.1f us (target < 1000), p99 %.1f us\n", a, p
    printf "Burst throughput, app / direct: %.3f\n", r
}'
