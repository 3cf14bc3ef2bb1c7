#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
# Usage: scripts/test.sh [extra ctest arguments]   (BUILD_DIR and SANITIZE may be set)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

build=${BUILD_DIR:-"$root/build"}
cmake -S "$root" -B "$build" -G Ninja -DSANITIZE="${SANITIZE:-}" >/dev/null
cmake --build "$build"

jobs=$(nproc)
cd "$build"
ctest --output-on-failure -j "$jobs" "$@"
