#!/usr/bin/env bash
# Start-up benchmark under Xvfb: time from start to the first request of the
# page, the real program (Release, in a flat layout with the page as its
# web/index.html) against a bare GTK 3 + WebKitGTK 4.1 window loading the
# same page. Medians of alternating starts; a ratio only when every start of
# both was seen to load the page. Not part of CI.
# Usage: bench/startup/run.sh [runs] [records N]
# With "records N": the program's start with N records of git writes that
# earlier runs left, against its start without any.
set -euo pipefail
cd "$(dirname "$0")/../.."
RUNS=${1:-7}

command -v xvfb-run >/dev/null || apt-get install -y --no-install-recommends xvfb xauth >/dev/null

BUILD=$PWD/build-bench
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKS_BUILD_TESTS=OFF -DKS_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target kestrova startup_bench -j3 >/dev/null
# shellcheck disable=SC2046 # pkg-config gives several flags
g++ -std=c++17 -O2 -Wall -Wextra bench/startup/bare_window.cpp \
    $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1) -o "$BUILD/bare_window"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# The program finds its web folder beside its own file, so it is copied.
mkdir -p "$WORK/app/web"
cp "$BUILD/kestrova" "$WORK/app/kestrova"
xvfb-run -a -s "-screen 0 1920x1080x24" \
    "$BUILD/startup_bench" "$WORK/app" "$BUILD/bare_window" "$WORK" "$RUNS" "${@:2}"
