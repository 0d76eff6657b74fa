#!/usr/bin/env bash
# HTTP benchmark: wrk against ksnet::Server (a 4 KiB static file, then a
# trivial JSON route) and, side by side, against nginx serving the same file,
# at 32 and at 256 connections. Every URL must answer 200 with the expected
# body before it is measured, and a wrk run with errors or non-2xx replies
# gives no figure; a ratio prints only when both static runs are clean.
# Not part of CI. Usage: bench/http/run.sh [seconds] ["connection counts"]
# (WRK_LOG=file keeps the full wrk output.)
set -euo pipefail
cd "$(dirname "$0")/../.."
SECS=${1:-10}
read -r -a ROUNDS <<<"${2:-32 256}"
THREADS=4

missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx)
if [ ${#missing[@]} -gt 0 ]; then
    apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

# The server is built from the library in a Release configuration.
BUILD=build-bench
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKS_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target kestrova_core -j3 >/dev/null
g++ -std=c++17 -O2 -Wall -Wextra $(find src -type d -printf " -I%p") bench/http/bench_server.cpp "$BUILD/libkestrova_core.a" \
    -lcrypto -pthread -o "$BUILD/bench_server"

WORK=$(mktemp -d)
SERVER_PID=""
NGINX_PID=""
cleanup() {
    exec 3>&- || true
    if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; fi
    if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null || true; fi
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

# nginx's workers run as nobody: the folder and the file must be readable to
# all (mktemp makes the folder 0700).
mkdir -p "$WORK/web" "$WORK/nginx-tmp"
head -c 3072 /dev/urandom | base64 -w 0 | head -c 4096 >"$WORK/web/file4k.txt"
chmod 755 "$WORK" "$WORK/web"
chmod 644 "$WORK/web/file4k.txt"
TOKEN=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')

# ksnet::Server; its standard input is a pipe that keeps it running.
mkfifo "$WORK/in"
"$BUILD/bench_server" "$WORK/web" "$TOKEN" <"$WORK/in" >"$WORK/port" &
SERVER_PID=$!
exec 3>"$WORK/in"
for _ in $(seq 50); do [ -s "$WORK/port" ] && break; sleep 0.1; done
PORT=$(cat "$WORK/port")

# nginx on a loopback port that nothing listens on; tried again on another
# one when it still cannot bind it (someone took it in between).
free_port() {
    local p
    while :; do
        p=$((20000 + RANDOM % 40000))
        [ -z "$(ss -Htln "sport = :$p")" ] && { echo "$p"; return; }
    done
}
start_nginx() {
    cat >"$WORK/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_requests 1000000;
    keepalive_timeout 65;
    types { text/plain txt; }
    client_body_temp_path $WORK/nginx-tmp;
    proxy_temp_path $WORK/nginx-tmp;
    fastcgi_temp_path $WORK/nginx-tmp;
    uwsgi_temp_path $WORK/nginx-tmp;
    scgi_temp_path $WORK/nginx-tmp;
    server {
        listen 127.0.0.1:$NPORT reuseport;
        root $WORK/web;
    }
}
CONF
    "$NGINX" -c "$WORK/nginx.conf" -p "$WORK" 3>&- &
    NGINX_PID=$!
    for _ in $(seq 50); do
        kill -0 "$NGINX_PID" 2>/dev/null || { NGINX_PID=""; return 1; }
        curl -sI "http://127.0.0.1:$NPORT/" 2>/dev/null | grep -qi '^server: nginx' && return 0
        sleep 0.1
    done
    return 1
}
for _ in 1 2 3 4 5; do
    NPORT=$(free_port)
    start_nginx && break
done
[ -n "$NGINX_PID" ] || { echo "nginx did not start; no ratio:"; cat "$WORK/nginx-error.log"; exit 1; }

# Every measured URL answers 200, with the file's bytes where it is the file.
STATIC="http://127.0.0.1:$PORT/file4k.txt"
JSON="http://127.0.0.1:$PORT/api/bench?token=$TOKEN"
NSTATIC="http://127.0.0.1:$NPORT/file4k.txt"
check() { # url [file]
    local code
    code=$(curl -s -o "$WORK/body" -w '%{http_code}' "$1") || code="no answer"
    [ "$code" = 200 ] || { echo "$1 answered $code"; return 1; }
    [ -z "${2:-}" ] || cmp -s "$WORK/body" "$2" || { echo "$1 served other bytes"; return 1; }
}
if ! { check "$STATIC" "$WORK/web/file4k.txt" && check "$JSON" && check "$NSTATIC" "$WORK/web/file4k.txt"; }; then
    echo "A URL could not be checked; nothing measured, no ratio."
    tail -n 5 "$WORK/nginx-error.log" 2>/dev/null || true
    exit 1
fi

# Requests/s of one wrk run, or "failed (...)" when any request went wrong.
measure() { # connections url
    local out
    out=$(wrk 3>&- -t$THREADS -c"$1" -d"${SECS}s" "$2")
    [ -z "${WRK_LOG:-}" ] || echo "$out" >>"$WRK_LOG"
    if grep -qE '^ *(Non-2xx|Socket errors)' <<<"$out"; then
        echo "failed ($(grep -E '^ *(Non-2xx|Socket errors)' <<<"$out" | tr -s ' ' | tr '\n' ' '))"
    else
        awk '/^Requests\/sec:/ {print $2}' <<<"$out"
    fi
}
# Both servers run at once; the measurements follow each other closely so
# that both see the same machine load.
printf '%-12s %-22s %12s\n' "connections" "run" "requests/s"
for c in "${ROUNDS[@]}"; do
    ours=$(measure "$c" "$STATIC")
    theirs=$(measure "$c" "$NSTATIC")
    json=$(measure "$c" "$JSON")
    printf '%-12s %-22s %12s\n' "$c" "ksnet static 4 KiB" "$ours" "$c" "nginx static 4 KiB" "$theirs" \
        "$c" "ksnet JSON route" "$json"
    if [[ $ours =~ ^[0-9.]+$ && $theirs =~ ^[0-9.]+$ ]]; then
        awk -v a="$ours" -v b="$theirs" -v c="$c" 'BEGIN { printf "%-12s %-22s %12.2f\n", c, "ratio ksnet/nginx", a / b }'
    else
        echo "$c connections: a static run failed; no ratio."
    fi
done
