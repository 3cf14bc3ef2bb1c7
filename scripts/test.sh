#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
#
# Usage: scripts/test.sh [ctest arguments]
#   Installs the Debian packages the build and tests need (scripts/install-
#   deps.sh), configures the build folder (CMake and Ninja), builds it with
#   the build tool's progress shown, and runs the tests with CTest. Every
#   argument goes to ctest:
#     scripts/test.sh -L mirn-relay          the tests of one label
#     scripts/test.sh -R 'RunSession\.'      the tests whose names match
#     scripts/test.sh -N                     builds, then lists the tests
#     scripts/test.sh --print-labels         builds, then lists the labels
#   BUILD_DIR picks the build folder (default build/); SANITIZE=address or
#   SANITIZE=thread builds with AddressSanitizer+UBSan or ThreadSanitizer in
#   build-asan / build-tsan unless BUILD_DIR says otherwise.
#   --help   this text
# Exit status: 0 every test passed, else that of the failing step.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in
  --help|-h) sed -n '/^# Usage:/,/^# Exit status/p' "$0" | sed -e 's/^# \{0,1\}//' -e '$d'; exit 0 ;;
esac
"$root/scripts/install-deps.sh"

case "${SANITIZE:-}" in
  "") default_build="$root/build" ;;
  address) default_build="$root/build-asan" ;;
  thread) default_build="$root/build-tsan" ;;
  *) echo "SANITIZE must be empty, address or thread" >&2; exit 2 ;;
esac
build=${BUILD_DIR:-"$default_build"}
echo "test: configuring $build"
cmake -S "$root" -B "$build" -G Ninja -DSANITIZE="${SANITIZE:-}" >/dev/null
echo "test: building $build"
cmake --build "$build"

# Most tests wait on another process or a timer (at one test a core, the
# cores stay about 40% idle), so twice as many run as there are cores.
jobs=$(( $(nproc) * 2 ))
cd "$build"
echo "test: running the tests in $build ($jobs at a time)"
ctest --output-on-failure -j "$jobs" "$@"
