#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it on the given folders.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/deps.sh"
"$here/scripts/configure.sh" run "$here/build"
cmake --build "$here/build" --target kestrova -j"$(nproc)"
exec "$here/build/kestrova" "$@"
