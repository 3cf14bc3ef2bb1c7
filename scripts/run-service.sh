#!/usr/bin/env bash
# The root service as launchd runs it: `QelOndurix install` in an
# installation tree under a temporary QEL_SYSTEM_ROOT; tools/fake_launchd
# then starts the service (`QelOndurix service`) and, from the monitor watch
# file the service touches, the stand-in monitor tools/fake_monitor as the
# console user "tester" (uid 4242), which registers with the service's
# endpoint "qel_ondurix". Builds what is missing, shows the launchd log and
# the service's endpoint lines, then uninstalls.
#
# Usage: scripts/run-service.sh [options]
#   --seconds N    keep everything running N seconds after the monitor
#                  registered (default 0), e.g. to talk to the endpoints
#   --keep DIR     copy the tree's logs to DIR before it goes
#   --no-build     use the build as it is
#   --help         this text
# BUILD_DIR picks the build folder. Needs root: the service, launchd and
# the console user's session.
#
# Exit status: 0 the console's monitor registered with the service, 1 it
# did not, 2 a bad command line, 3 not root or a missing program. Every
# process started here is stopped by its PID on every path, and the
# temporary folder goes.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-"$here/build"}

usage() { sed -n '/^# Usage:/,/^# Exit status/p' "$0" | sed -e 's/^# \{0,1\}//' -e '$d'; }
fail() { # CODE TEXT
  echo "run-service: $2" >&2
  exit "$1"
}

seconds=0 build_first=1 keep=
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build_first=0 ;;
    --seconds|--keep)
      [ $# -ge 2 ] || fail 2 "$1 needs a value (see --help)"
      case "$1" in --seconds) seconds=$2 ;; --keep) keep=$2 ;; esac
      shift ;;
    --help|-h) usage; exit 0 ;;
    *) fail 2 "unknown option $1 (see --help)" ;;
  esac
  shift
done
[[ "$seconds" =~ ^[0-9]+$ ]] || fail 2 "--seconds needs a number"
[ "$(id -u)" -eq 0 ] || fail 3 "run as root (the service and launchd are root's)"

programs=(QelOndurix qel_starter fake_launchd fake_launchctl fake_rm fake_killall fake_id fake_sudo fake_open)
if [ "$build_first" -eq 1 ]; then
  [ -f "$build/build.ninja" ] || cmake -S "$here" -B "$build" -G Ninja >/dev/null
  ninja -C "$build" -j3 "${programs[@]}" >/dev/null || fail 3 "the build failed"
fi
find_program() { # NAME -> its path in the build
  local p
  p=$(find "$build" -type f -name "$1" -perm -u+x -not -path '*/CMakeFiles/*' | head -n 1)
  [ -n "$p" ] || fail 3 "$1 is not built in $build"
  echo "$p"
}

base=$(mktemp -d /tmp/run-service-XXXXXX)
launchd_pid=
cleanup() {
  if [ -n "$launchd_pid" ]; then
    kill -TERM "$launchd_pid" 2>/dev/null || true
    wait "$launchd_pid" 2>/dev/null || true
  fi
  if [ -n "$keep" ]; then
    mkdir -p "$keep"
    cp "$root/fake/"*.log "$root/fake/"*.args "$install/"*.out "$root/tmp/"*.out "$keep/" 2>/dev/null || true
  fi
  rm -rf "$base"
}
trap cleanup EXIT
chmod 755 "$base"
root="$base/root"
install="$base/Qel Ondurix"
for d in tmp home/user etc/tevrin etc/security fake usr/bin bin var/log var/run var/db/launchd/submitted \
         Library/QelRuntime/status Library/QelRuntime/sessions Library/LaunchAgents dev; do
  mkdir -p "$root/$d"
done
chmod 1777 "$root/tmp" "$root/fake"
mkdir -p "$install/translations"
cp "$(find_program QelOndurix)" "$install/QelOndurix"
cp "$(find_program qel_starter)" "$install/QelOndurixStarter"
: > "$install/DefaultConfiguration.ini"
printf '[tray]\n\n[mycomputers]\n' > "$install/Custom.ini"
cp "$(find_program fake_launchctl)" "$root/bin/launchctl"
cp "$(find_program fake_rm)" "$root/bin/rm"
cp "$(find_program fake_killall)" "$root/usr/bin/killall"
cp "$(find_program fake_id)" "$root/usr/bin/id"
cp "$(find_program fake_sudo)" "$root/usr/bin/sudo"
cp "$(find_program fake_open)" "$root/usr/bin/open"
printf 'root:x:0:0::/root:/bin/sh\ntester:x:4242:4242::/home/user:/bin/sh\n' > "$root/etc/passwd"
# The monitor agent: the stand-in monitor, its input a pipe nobody closes
# (it ends when its input ends).
mkfifo -m 0666 "$root/fake/monitor.in"
printf '#!/bin/sh\nexec /usr/bin/python3 %s 0<>%s\n' "$here/tools/fake_monitor/fake_monitor.py" \
  "$root/fake/monitor.in" > "$install/QelOndurixMonitor"
chmod 755 "$install/QelOndurixMonitor"
: > "$root/dev/console"
chown 4242:4242 "$root/dev/console"

run_env=(QEL_SYSTEM_ROOT="$root" TMPDIR="$root/tmp" HOME="$root/home/user" PATH=/usr/bin:/bin
         QT_QPA_PLATFORM=offscreen)
env -i "${run_env[@]}" "$(find_program fake_launchd)" --session 4242:tester &
launchd_pid=$!
for _ in $(seq 100); do
  [ -f "$root/fake/launchd.ready" ] && break
  sleep 0.1
done
[ -f "$root/fake/launchd.ready" ] || fail 1 "fake_launchd did not come up"

set +e
env -i "${run_env[@]}" "$install/QelOndurix" install
status=$?
set -e
echo "install: exit status $status (1: the system was changed)"
registered=0
for _ in $(seq 300); do
  if grep -q 'command from session 4242 "monitor"' "$install/jox_service.out" 2>/dev/null; then
    registered=1
    break
  fi
  sleep 0.1
done
[ "$seconds" -gt 0 ] && [ "$registered" -eq 1 ] && sleep "$seconds"

echo "--- launchd"
cat "$root/fake/launchd.log" 2>/dev/null || true
echo "--- the service's endpoint"
grep -E 'commandReceived|enabling service mode' "$install/jox_service.out" 2>/dev/null || true

set +e
env -i "${run_env[@]}" "$install/QelOndurix" uninstall
set -e
echo "--- launchd after uninstall"
grep -E '^(unload|exit)' "$root/fake/launchd.log" || true
if [ "$registered" -eq 1 ]; then
  echo "run-service: the console's monitor registered with the service"
  exit 0
fi
echo "run-service: no monitor registered" >&2
exit 1
