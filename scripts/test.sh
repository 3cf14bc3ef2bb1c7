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

# Most tests wait on another process or a timer (at one test a core, the
# cores stay about 40% idle), so twice as many run as there are cores.
jobs=$(( $(nproc) * 2 ))
cd "$build"
ctest --output-on-failure -j "$jobs" "$@"
