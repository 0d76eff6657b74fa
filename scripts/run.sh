#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it on the given folders.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/deps.sh"
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_BUILD_TESTS=OFF >/dev/null
cmake --build "$here/build" --target kestrova -j"$(nproc)"
exec "$here/build/kestrova" "$@"
