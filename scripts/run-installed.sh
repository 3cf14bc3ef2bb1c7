#!/usr/bin/env bash
# The product as a user installs it on a Debian 12 machine with systemd:
# builds both Debian packages, boots Debian 12 with its own systemd in a
# container, installs them with apt, and walks the road: the service under
# systemd reaching the stand-in relay, kill -9 and systemd's restart, a
# user's graphical login with the session monitor and its tray, the agent
# daemon with its settings, operation logs and inventory sent to the
# stand-in manager and the user-side logger in the user's session, a
# power-off and boot, and the removal with apt. It prints what a user would
# see at each step (unit states, the relay's log, the monitor's and the
# daemon's log lines), saves a screenshot of the user's desktop with the
# tray, and removes everything again.
#
# Usage: scripts/run-installed.sh [options]   (as root; BUILD_DIR may be set)
#   --no-build   use the build and its packages as they are
#   --out DIR    where the screenshot and the logs go (default
#                run-installed-out/)
#   --help       this text
# The container tree is made once per build folder (about 4 minutes, from
# the package mirror apt uses); a run then takes about a minute.
# Exit status: 0 every step held, 1 a step failed, 2 a bad command line,
# 3 the build, the packages or the container could not be made.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-"$here/build"}
usage() { sed -n '/^# Usage:/,/^# Exit status/p' "$0" | sed -e 's/^# \{0,1\}//' -e '$d'; }
build_first=1 out=$PWD/run-installed-out
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build_first=0 ;;
    --out)
      [ $# -ge 2 ] || { echo "run-installed: --out needs a folder (see --help)" >&2; exit 2; }
      out=$2; shift ;;
    --help|-h) usage; exit 0 ;;
    *) echo "run-installed: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
[ "$(id -u)" -eq 0 ] || { echo "run-installed: the container boots its own systemd; try: sudo $0" >&2; exit 3; }
"$here/scripts/install-deps.sh" "$here/scripts/deps/system.txt" "$here/scripts/deps/packaging.txt" ||
  { echo "run-installed: scripts/install-deps.sh could not install the container tools" >&2; exit 3; }
if [ "$build_first" -eq 1 ]; then
  if [ ! -f "$build/build.ninja" ]; then
    "$here/scripts/install-deps.sh"
    echo "run-installed: configuring the build in $build"
    cmake -S "$here" -B "$build" -G Ninja >/dev/null
  fi
  echo "run-installed: building the packages and the stand-ins in $build (--no-build skips this)"
  # The stand-ins the road copies into the container (its list "tools").
  cmake --build "$build" --target packages manager_server grid_store pam_login operator_sim || { echo "run-installed: the build failed" >&2; exit 3; }
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)
rc=0
"$here/scripts/tests/system/installed_road.sh" --build "$build" --show --screenshot "$out/desktop.png" --keep "$out" || rc=$?
echo
echo "run-installed: the screenshot of the user's desktop and the logs are in $out"
exit $rc
