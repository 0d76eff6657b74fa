#!/usr/bin/env bash
# HTTP benchmark: wrk against ksnet::Server (a 4 KiB static file, then a
# trivial JSON route) and, side by side, against nginx serving the same file.
# Not part of CI. Usage: bench/http/run.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/../.."
SECS=${1:-10}
CONNS=${2:-32}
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
cmake --build "$BUILD" --target kestrova_core -j4 >/dev/null
g++ -std=c++17 -O2 -Wall -Wextra -Isrc bench/http/bench_server.cpp "$BUILD/libkestrova_core.a" \
    -lcrypto -pthread -o "$BUILD/bench_server"

WORK=$(mktemp -d)
SERVER_PID=""
NGINX_PID=""
cleanup() {
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
    [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/web"
head -c 3072 /dev/urandom | base64 -w 0 | head -c 4096 > "$WORK/web/file4k.txt"
TOKEN=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')

rps() { awk '/^Requests\/sec:/ {print $2}'; }

# ksnet::Server; its standard input is a pipe that keeps it running.
mkfifo "$WORK/in"
"$BUILD/bench_server" "$WORK/web" "$TOKEN" <"$WORK/in" >"$WORK/port" &
SERVER_PID=$!
exec 3>"$WORK/in"
for _ in $(seq 50); do [ -s "$WORK/port" ] && break; sleep 0.1; done
PORT=$(cat "$WORK/port")
curl -sf "http://127.0.0.1:$PORT/file4k.txt" | cmp -s - "$WORK/web/file4k.txt" || { echo "static check failed"; exit 1; }

# nginx on another loopback port, same file, its own config.
NPORT=$((PORT + 1))
[ "$NPORT" -gt 65000 ] && NPORT=18080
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
        listen 127.0.0.1:$NPORT;
        root $WORK/web;
    }
}
CONF
mkdir -p "$WORK/nginx-tmp"
"$NGINX" -c "$WORK/nginx.conf" -p "$WORK" &
NGINX_PID=$!
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$NPORT/file4k.txt" >/dev/null && break; sleep 0.1; done
# Both servers run at once; the measurements follow each other closely so
# that both see the same machine load.
echo "ksnet static 4 KiB: wrk -t$THREADS -c$CONNS -d${SECS}s"
OURS_STATIC=$(wrk -t$THREADS -c$CONNS -d"${SECS}s" "http://127.0.0.1:$PORT/file4k.txt" | tee "$WORK/wrk1" | rps)
echo "nginx static 4 KiB"
NGINX_STATIC=$(wrk -t$THREADS -c$CONNS -d"${SECS}s" "http://127.0.0.1:$NPORT/file4k.txt" | tee "$WORK/wrk3" | rps)

echo "ksnet JSON route"
OURS_JSON=$(wrk -t$THREADS -c$CONNS -d"${SECS}s" "http://127.0.0.1:$PORT/api/bench?token=$TOKEN" | tee "$WORK/wrk2" | rps)
exec 3>&-
wait "$SERVER_PID" 2>/dev/null || true
SERVER_PID=""

echo
printf '%-28s %12s\n' "run" "requests/s"
printf '%-28s %12s\n' "ksnet static 4 KiB" "$OURS_STATIC"
printf '%-28s %12s\n' "ksnet JSON route" "$OURS_JSON"
printf '%-28s %12s\n' "nginx static 4 KiB" "$NGINX_STATIC"
awk -v a="$OURS_STATIC" -v b="$NGINX_STATIC" 'BEGIN { printf "ratio ksnet/nginx (static)   %12.2f\n", a / b }'
