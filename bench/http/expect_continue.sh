#!/usr/bin/env bash
# Upload benchmark: curl sends the same 2 MB body to a route that takes a
# body (ksnet::Server's bench route, with the token), once asking
# "Expect: 100-continue" first and once without the header, side by side,
# alternating, several rounds. A client that asks waits for "100 Continue"
# (curl for up to a second) before it sends the body. Every upload must
# answer 200 with all 2,000,000 bytes counted by the route before any
# figure or ratio prints. Not part of CI.
#   bench/http/expect_continue.sh [rounds]
# BUILD=<folder> builds and uses bench_server of that build folder
# (default build-bench, a Release build of the library).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROUNDS=${1:-7}
BYTES=2000000

command -v curl >/dev/null || apt-get install -y --no-install-recommends curl >/dev/null
BUILD=${BUILD:-build-bench}
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKS_BUILD_TESTS=OFF -DKS_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$BUILD" --target bench_server -j3 >/dev/null

WORK=$(mktemp -d)
SERVER_PID=""
cleanup() {
    exec 3>&- || true
    if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; fi
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/web"
head -c "$BYTES" /dev/urandom >"$WORK/upload.bin"
TOKEN=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')

# The server runs until its standard input, a pipe held here, closes.
mkfifo "$WORK/in"
"$BUILD/bench_server" "$WORK/web" "$TOKEN" <"$WORK/in" >"$WORK/port" &
SERVER_PID=$!
exec 3>"$WORK/in"
for _ in $(seq 50); do [ -s "$WORK/port" ] && break; sleep 0.1; done
[ -s "$WORK/port" ] || { echo "bench_server did not start; nothing measured."; exit 1; }
URL="http://127.0.0.1:$(cat "$WORK/port")/api/bench?token=$TOKEN"

# Seconds of one upload; fails unless the route answered 200 having read
# the whole body. curl adds "Expect: 100-continue" by itself to a body of
# this size; "Expect:" with nothing after it takes the header away.
upload() { # expect-header
    local out code secs
    out=$(curl -s -o "$WORK/reply" -w '%{http_code} %{time_total}' -H "$1" \
        -H 'Content-Type: application/octet-stream' --data-binary @"$WORK/upload.bin" "$URL") || out="000 0"
    read -r code secs <<<"$out"
    if [ "$code" != 200 ] || ! grep -q "\"bytes\":$BYTES[,}]" "$WORK/reply"; then
        echo "upload with '$1' answered $code: $(head -c 200 "$WORK/reply" 2>/dev/null)" >&2
        return 1
    fi
    echo "$secs"
}

with=()
without=()
for _ in $(seq "$ROUNDS"); do
    a=$(upload 'Expect: 100-continue') || { echo "An upload failed; no figures, no ratio."; exit 1; }
    b=$(upload 'Expect:') || { echo "An upload failed; no figures, no ratio."; exit 1; }
    with+=("$a")
    without+=("$b")
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
m_with=$(median "${with[@]}")
m_without=$(median "${without[@]}")
printf 'curl %s, %d bytes, %d rounds, every upload answered 200 with all bytes read\n' \
    "$(curl --version | awk 'NR == 1 { print $2 }')" "$BYTES" "$ROUNDS"
printf '%-34s %s\n' "with Expect: 100-continue (s)" "${with[*]}" "without Expect (s)" "${without[*]}"
printf '%-34s %s\n' "median with (s)" "$m_with" "median without (s)" "$m_without"
awk -v a="$m_with" -v b="$m_without" 'BEGIN { if (b > 0) printf "%-34s %.2f\n", "ratio with/without", a / b }'
