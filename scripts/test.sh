#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
# Usage: scripts/test.sh [extra ctest arguments]   (BUILD_DIR and SANITIZE may be set;
# SANITIZE=address or thread builds in build-asan or build-tsan unless BUILD_DIR says otherwise)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

case "${SANITIZE:-}" in
  "") default_build="$root/build" ;;
  address) default_build="$root/build-asan" ;;
  thread) default_build="$root/build-tsan" ;;
  *) echo "SANITIZE must be empty, address or thread" >&2; exit 2 ;;
esac
build=${BUILD_DIR:-"$default_build"}
cmake -S "$root" -B "$build" -G Ninja -DSANITIZE="${SANITIZE:-}" >/dev/null
cmake --build "$build"

jobs=$(nproc)
cd "$build"
ctest --output-on-failure -j "$jobs" "$@"
