#!/usr/bin/env bash
# The root service as launchd runs it, on the whole session-start road:
# the stand-in relay (tools/relay_sim) with a session table for the code;
# a grid for that relay in the system store (tools/grid_store, as a grant
# leaves it); the installation tree, made by `cmake --install` of the
# build's remote-access half into a temporary prefix, and
# `QelOndurix install` from it under a temporary QEL_SYSTEM_ROOT; tools/fake_launchd then starts the service
# (`QelOndurix service`), which connects to the relay, and, from the
# monitor watch file the service touches, the session monitor
# QelOndurixMonitor as the console user "tester" (uid 4242), which
# registers with the service's endpoint "qel_ondurix". The operator
# (tools/operator_sim --control, client "anna") then connects with the
# computer's global password and sends the session code; the service
# starts the session host QelLightFast through the monitor as the console
# user; the operator's desk end (tools/operator_sim) joins the session,
# sees the host's version and closes it; the monitor reports the host's
# end and the operator gets "send_start" "ok". Builds what is missing,
# shows each step, the launchd log and the service's endpoint lines, then
# uninstalls.
#
# Usage: scripts/run-service.sh [options]
#   --seconds N    keep everything running N seconds after the monitor
#                  registered (default 0); the summary then says how to
#                  reach the service's and the monitor's endpoints
#   --no-session   stop after the registration: no relay road, no operator
#   --gui          the local user's side on a private X server (Xvfb, the
#                  window manager evilwm, the tray host trayer) that takes
#                  only clients with the console user's cookie (a 0600 file
#                  of that user in XAUTHORITY; another local user is checked
#                  to be refused): the
#                  monitor's tray, the consent question answered "Allow"
#                  with xdotool, and the tray's "Settings..." opening the
#                  settings window through the tests' own build of
#                  QelOndurixStarter (its password window, then the sudo
#                  stand-in, which hands the command to this job's root
#                  broker: no set-user-id file anywhere); screenshots and
#                  a summary of each step go to run-service-out/ (or --keep)
#   --keep DIR     copy the logs to DIR before the temporary folder goes
#   --no-build     use the build as it is (else it builds what is missing,
#                  showing the build tool's progress)
#   --help         this text
# BUILD_DIR picks the build folder. Needs root: the service, launchd and
# the console user's session; /usr/bin/python3 with python3-cryptography
# for the relay.
#
# Exit status: 0 the console's monitor registered with the service (and,
# with the session road, the operator's start ended "ok"), 1 it did not
# (or with --gui a client without the X server's cookie got in), 2 a bad command line, 3 not root or a missing program. Every process
# started here is stopped by its PID on every path, and the temporary
# folder goes.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/lib/private_x.sh"
build=${BUILD_DIR:-"$here/build"}

usage() { sed -n '/^# Usage:/,/^# Exit status/p' "$0" | sed -e 's/^# \{0,1\}//' -e '$d'; }
fail() { # CODE TEXT
  echo "run-service: $2" >&2
  exit "$1"
}

seconds=0 build_first=1 keep= session=1 gui=0
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build_first=0 ;;
    --no-session) session=0 ;;
    --gui) gui=1 ;;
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
# The folder that keeps the logs is checked before anything runs: a run that
# cannot save what it saw is refused now, not after the whole session.
if [ -n "$keep" ]; then
  mkdir -p -- "$keep" 2>/dev/null && [ -d "$keep" ] && [ -w "$keep" ] ||
    fail 2 "--keep: cannot write into $keep"
  keep=$(cd -- "$keep" && pwd)
fi
[ "$(id -u)" -eq 0 ] || fail 3 "run as root (the service and launchd are root's)"

# The installation (qel-remote-installables) and the stand-ins of this machine's
# launchd, tools and peers.
programs=(qel-remote-installables fake_launchd fake_launchctl fake_rm fake_killall fake_id fake_sudo fake_open
          grid_store operator_sim monitor_ctl qel-starter-with-stand-ins)
[ "$gui" -eq 0 ] || [ "$session" -eq 1 ] ||
  fail 2 "--gui shows the session's consent question: leave out --no-session"
# The tools a run needs that the build does not make, a line each that is
# missing: missing ones are installed from their lists, as the test command
# installs them.
missing_tools() {
  if [ "$session" -eq 1 ]; then
    /usr/bin/python3 -c 'import cryptography' 2>/dev/null || echo python3-cryptography
  fi
  if [ "$gui" -eq 1 ]; then
    for tool in /usr/bin/Xvfb /usr/bin/xauth /usr/bin/evilwm /usr/bin/trayer /usr/bin/xdotool /usr/bin/import; do
      [ -x "$tool" ] || echo "$tool"
    done
    # The stranger who must be refused is tools/xscene.
    /usr/bin/python3 -c 'import Xlib' 2>/dev/null || echo python3-xlib
  fi
}
missing=$(missing_tools | tr '\n' ' ')
if [ -n "$missing" ]; then
  echo "run-service: installing what is missing (${missing% }) with scripts/install-deps.sh"
  lists=("$here/scripts/deps/relay-sim.txt" "$here/scripts/deps/qel-ondurix.txt" "$here/scripts/deps/kvsc-x11.txt")
  "$here/scripts/install-deps.sh" "${lists[@]}" || fail 3 "scripts/install-deps.sh could not install ${missing% }"
  missing=$(missing_tools | tr '\n' ' ')
  [ -z "$missing" ] || fail 3 "${missing% } still missing after scripts/install-deps.sh (lists: ${lists[*]#"$here/"})"
fi
[ "$gui" -eq 0 ] || shots=${keep:-"$PWD/run-service-out"}
if [ "$build_first" -eq 1 ]; then
  if [ ! -f "$build/build.ninja" ]; then
    "$here/scripts/install-deps.sh"
    echo "run-service: configuring $build"
    cmake -S "$here" -B "$build" -G Ninja || fail 3 "configuring the build failed"
  fi
  echo "run-service: building what is missing in $build"
  cmake --build "$build" --target "${programs[@]}" || fail 3 "the build failed"
fi
find_program() { # NAME -> its path in the build
  local p
  p=$(find "$build" -type f -name "$1" -perm -u+x -not -path '*/CMakeFiles/*' | head -n 1)
  [ -n "$p" ] || fail 3 "$1 is not built in $build"
  echo "$p"
}

base=$(mktemp -d "${TMPDIR:-/tmp}/run-service-XXXXXX")
launchd_pid= relay_pid= operator_pid= desk_pid= root= install= xvfb_pid= wm_pid= tray_host_pid= broker_pid=
stop_pid() { # PID
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
# What the programs of this tree started on their own and left behind (the
# session host's dialog process): every process still running a program
# copied into this tree.
stop_tree_programs() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case "$exe" in "$base"/*) kill -KILL "${p#/proc/}" 2>/dev/null || true ;; esac
  done
}
cleanup() {
  stop_pid "$tray_host_pid"
  stop_pid "$wm_pid"
  stop_pid "$desk_pid"
  stop_pid "$operator_pid"
  stop_pid "$launchd_pid"
  stop_pid "$broker_pid"
  stop_pid "$relay_pid"
  stop_tree_programs
  stop_pid "$xvfb_pid"
  if [ -n "$keep" ]; then
    if mkdir -p -- "$keep" 2>/dev/null; then
      cp "$root/fake/"*.log "$root/fake/"*.args "$install/"*.out "$root/tmp/"*.out "$base/"*.out "$base/"*.jsonl \
        "$root/Library/QelRuntime/"*.out "$keep/" 2>/dev/null || true
      echo "run-service: the logs are in $keep (jox_service.out: the service, jox_monitor_4242.out: the" \
        "monitor, launchd.log: launchd's starts and ends, *.args: what the stand-in tools were asked)"
    else
      echo "run-service: the logs could not be copied into $keep" >&2
    fi
  fi
  rm -rf "$base"
}
trap cleanup EXIT
chmod 755 "$base"
root="$base/root"
# The installation: the build's remote-access half as `cmake --install`
# lays it down, in a prefix of this run's own (the programs write their
# logs beside themselves).
cmake --install "$build" --prefix "$base/prefix" --component remote-access >"$base/install.out" 2>&1 ||
  { cat "$base/install.out" >&2; fail 3 "cmake --install of $build failed (is it built? try without --no-build)"; }
install="$base/prefix/Applications/Qel Ondurix"
[ -x "$install/QelOndurix" ] || fail 3 "the installation in $install has no QelOndurix"
for d in tmp home/user etc/tevrin etc/security fake usr/bin bin var/log var/run var/db/launchd/submitted \
         Library/QelRuntime/status Library/QelRuntime/sessions Library/LaunchAgents dev; do
  mkdir -p "$root/$d"
done
chmod 1777 "$root/tmp" "$root/fake"
cp "$(find_program fake_launchctl)" "$root/bin/launchctl"
cp "$(find_program fake_rm)" "$root/bin/rm"
cp "$(find_program fake_killall)" "$root/usr/bin/killall"
cp "$(find_program fake_id)" "$root/usr/bin/id"
cp "$(find_program fake_sudo)" "$root/usr/bin/sudo"
cp "$(find_program fake_open)" "$root/usr/bin/open"
printf 'root:x:0:0::/root:/bin/sh\ntester:x:4242:4242::/home/user:/bin/sh\n' > "$root/etc/passwd"
# The monitor agent writes its log into the shared runtime root.
chmod 1777 "$root/Library/QelRuntime"
: > "$root/dev/console"
chown 4242:4242 "$root/dev/console"

run_env=(QEL_SYSTEM_ROOT="$root" TMPDIR="$root/tmp" HOME="$root/home/user" PATH=/usr/bin:/bin
         QT_QPA_PLATFORM=offscreen)
if [ "$gui" -eq 1 ]; then
  # The console user's desktop: a private X server with a window manager
  # and a tray host; the login session has graphic access (bit 0x10). The
  # server's cookie is the console user's, as a desktop login's is; root's
  # tools here read it too.
  x_authority "$base/xauthority" 4242 || fail 3 "xauth could not write the X server's cookie into $base"
  export XAUTHORITY=$base/xauthority
  xvfb_started=0
  start_x "$XAUTHORITY" "$base/xvfb.out" -screen 0 1280x800x24 && xvfb_started=1
  xvfb_pid=$x_pid
  [ $xvfb_started -eq 1 ] || fail 1 "Xvfb did not start (see $base/xvfb.out)"
  display=$x_display
  echo "gui: a private X server on $display (1280x800) with evilwm and trayer"
  DISPLAY=$display /usr/bin/evilwm >"$base/evilwm.out" 2>&1 &
  wm_pid=$!
  DISPLAY=$display /usr/bin/trayer --edge top --align right --widthtype request --height 24 --transparent false \
    >"$base/trayer.out" 2>&1 &
  tray_host_pid=$!
  mkdir -p "$root/tmp/xdg" "$shots"
  chown 4242:4242 "$root/tmp/xdg"
  chmod 700 "$root/tmp/xdg"
  printf '100 48\n' >"$root/etc/security/session"
  run_env=(QEL_SYSTEM_ROOT="$root" TMPDIR="$root/tmp" HOME="$root/home/user" PATH=/usr/bin:/bin
           DISPLAY="$display" XAUTHORITY="$XAUTHORITY" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$root/tmp/xdg"
           DBUS_SYSTEM_BUS_ADDRESS="unix:path=$root/no-bus")
  # The settings window's road to root, with no set-user-id file: the
  # installed starter runs only the system's own sudo, so the tray gets the
  # tests' own build, which takes the sudo stand-in under the system root;
  # the stand-in hands the command and the password to this job's root
  # broker, which runs it with this job's system root (never the caller's)
  # for the one password this run types (a root-only file).
  cp "$(find_program qel-starter-with-stand-ins)" "$install/QelOndurixStarter"
  sudo_password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  (umask 077; printf '%s\n' "$sudo_password" >"$root/fake/sudo.password")
  env -i QEL_SYSTEM_ROOT="$root" "$(find_program fake_sudo)" --serve 4242 "${run_env[@]}" >"$base/broker.out" 2>&1 &
  broker_pid=$!
  for _ in $(seq 100); do grep -q '^ready$' "$base/broker.out" 2>/dev/null && break; sleep 0.1; done
  grep -q '^ready$' "$base/broker.out" || fail 1 "the sudo broker did not start (see $base/broker.out)"
fi
outside_log_before=$(stat -c %Y /tmp/jox_tmp.out 2>/dev/null || echo none)
summary=()
step() { # TEXT: one line of the summary, shown now too
  summary+=("$1")
  echo "$1"
}
xdo() { DISPLAY=$display /usr/bin/xdotool "$@"; }
# The first visible window whose name matches, waiting up to 20 s; "" when none.
find_window() { timeout 20 env DISPLAY="$display" /usr/bin/xdotool search --sync --onlyvisible --name "$1" 2>/dev/null |
  head -n 1 || true; }
shot() { # WINDOW NAME TEXT: a screenshot of one window (or "root")
  DISPLAY=$display /usr/bin/import -window "$1" "$shots/$2.png" 2>/dev/null &&
    step "$3: $shots/$2.png"
}
# Another local user must not reach the desktop that root's settings window
# and the typed password will be on.
stranger_in=0
if [ "$gui" -eq 1 ]; then
  stranger=$(x_stranger "$display")
  if [ "$stranger" = refused ]; then
    step "the X server takes only the console user's cookie: a client without it (uid 65534) was refused"
  else
    step "the X server did not refuse a client without the console user's cookie (uid 65534): $stranger"
    stranger_in=1
  fi
fi

# Waits up to N tenths of a second for PATTERN (grep -E) in FILE.
wait_for() { # FILE PATTERN N
  for _ in $(seq "$3"); do
    grep -qE "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

code=424242
if [ "$session" -eq 1 ]; then
  # The relay, its certificates and a session table for the code; the
  # operator "anna" is the grid's only client.
  mkdir -p "$base/certs" "$base/operator" "$base/desk"
  /usr/bin/python3 "$here/tools/relay_sim/make_relay_certs.py" "$base/certs" >/dev/null
  cat >"$base/scenario.json" <<SCENARIO
{"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
 "connection_data_files": {"key_cs": "$base/certs/v1.pem"},
 "inner_tls": {"cert": "$base/certs/v1.pem", "key": "$base/certs/v1.key"},
 "sessions": {"table": [{"code": "$code"}]},
 "jox": {"server": {"lists": {"cli_list": [{"co_id": "anna", "user": "anna", "fullname": "Anna A"}]}}}}
SCENARIO
  mkfifo "$base/relay.in" "$base/operator.in" "$base/desk.in"
  /usr/bin/python3 "$here/tools/relay_sim/relay_sim.py" "$base/scenario.json" "$base/relay.jsonl" \
    <"$base/relay.in" >"$base/relay.out" 2>&1 &
  relay_pid=$!
  exec 7>"$base/relay.in"
  wait_for "$base/relay.out" '^PLAIN ' 100 || fail 1 "the relay did not come up (tools/relay_sim/relay_sim.py)"
  port=$(sed -n 's/^PLAIN \([0-9]*\).*/\1/p' "$base/relay.out")
  echo "relay: 127.0.0.1:$port"
  # With --gui the local user is asked (and answers "Allow").
  consent=(--option user_consent=)
  [ "$gui" -eq 1 ] && consent=(--option notify_show=true --option notify_allow_reject=true
                               --option notify_timeout=60 --option notify_reject_default=false)
  # The grid as a grant leaves it: the relay's address and key, the client
  # list and no consent question; the global password "hunter2"; the
  # session host's peer channel. The host is the installed one.
  env -i "${run_env[@]}" "$(find_program grid_store)" --id G1 --name "Grid One" --address "127.0.0.1:$port" \
    --key-cs "$base/certs/v1.pem" --client anna "${consent[@]}" --direct --password hunter2 \
    --set 'Qel Ondurix\enabled=true' --set 'Qel Ondurix\download_client=false' \
    --set-file "Qel Light\\peer_channel_ca=$base/certs/peer-ca.pem" --peer-dh ||
    fail 1 "tools/grid_store could not write the grid"
  # The host runs as the console user and writes its status files there.
  chmod 1777 "$root/Library/QelRuntime/status" "$root/Library/QelRuntime/sessions"
  chmod -R a+rX "$base/certs"
fi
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
case "$status" in
  1) echo "install: QelOndurix install wrote the service's and the monitor's launchd jobs" ;;
  *) echo "install: QelOndurix install changed nothing (exit status $status)" ;;
esac
registered=0
for _ in $(seq 300); do
  if grep -q 'command from session 4242 "monitor"' "$install/jox_service.out" 2>/dev/null; then
    registered=1
    break
  fi
  sleep 0.1
done
if [ "$seconds" -gt 0 ] && [ "$registered" -eq 1 ]; then
  cat <<REACH
run-service: running for $seconds s. The system root is
  $root
and its local endpoints (sockets in $root/tmp) are
  qel_ondurix                the service (QelOndurix service, root)
  qel_ondurix_monitor_4242   the console user's session monitor
Reach the monitor with monitor_ctl, for example
  QEL_SYSTEM_ROOT='$root' $(find_program monitor_ctl) 4242 ping
and read the service's log in '$install/jox_service.out'.
REACH
  sleep "$seconds"
fi

# The tray's icon in the tray host and its menu.
tray_menu() { # opens the tray's menu; 0 once it shows
  local icon
  icon=$(timeout 20 env DISPLAY="$display" /usr/bin/xdotool search --sync --onlyvisible --pid "$tray_pid" 2>/dev/null |
    head -n 1 || true)
  [ -n "$icon" ] || return 1
  xdo mousemove --window "$icon" 8 8 click 3
  for _ in $(seq 50); do
    if xdo search --onlyvisible --pid "$tray_pid" --class "" 2>/dev/null | grep -qv "^$icon\$"; then
      sleep 0.5 # the menu paints after it maps
      return 0
    fi
    sleep 0.1
  done
  return 1
}
if [ "$gui" -eq 1 ] && [ "$registered" -eq 1 ]; then
  for _ in $(seq 200); do
    tray_pid=$(sed -n 's/.*monitor of session 4242: .* tray \([1-9][0-9]*\).*/\1/p' "$install/jox_service.out" | tail -n 1)
    [ -n "$tray_pid" ] && break
    sleep 0.1
  done
  if [ -n "${tray_pid:-}" ] && tray_menu; then
    shot root tray-menu "the session monitor started the tray (pid $tray_pid); its menu"
    xdo key Escape
  else
    step "the tray did not show its menu (see $root/tmp/jox_tray.out)"
  fi
fi

started=0
if [ "$session" -eq 1 ] && [ "$registered" -eq 1 ]; then
  operator_bin=$(find_program operator_sim)
  road() {
    wait_for "$base/relay.jsonl" '"command": "get_list", "event": "jox-reply"' 600 ||
      { echo "run-service: the service did not read its client list at the relay" >&2; return 1; }
    uid=$(cat "$root/etc/tevrin/Qel+Ondurix/uid" 2>/dev/null || true)
    echo "service: registered at the relay as computer $uid"
    printf 'global hunter2\n' >"$base/operator/passwords"
    chmod 600 "$base/operator/passwords"
    "$operator_bin" --control --port="$port" --root="$base/operator" --certs="$base/certs" \
      --user=anna --password-file="$base/operator/passwords" <"$base/operator.in" >"$base/operator.out" 2>&1 &
    operator_pid=$!
    exec 8>"$base/operator.in"
    wait_for "$base/operator.out" '"kind":"ok","command":"protocol"' 300 ||
      { echo "run-service: the operator did not log in" >&2; return 1; }
    echo "operator: anna logged in; connecting with the global password"
    echo "connect $uid password" >&8
    if [ "$gui" -eq 1 ]; then
      question=$(find_window "Qel Ondurix remote desktop connection")
      [ -n "$question" ] || { echo "run-service: no consent question showed" >&2; return 1; }
      sleep 0.5 # the question paints after it maps
      shot "$question" consent-question "the operator's connection asks the local user (the tray's consent question)"
      xdo windowfocus --sync "$question"
      xdo key --clearmodifiers shift+Tab space
      step "the local user answered \"Allow\" (xdotool)"
    fi
    wait_for "$base/operator.out" '"event":"getcode"' 300 ||
      { echo "run-service: the computer did not ask for the code" >&2; return 1; }
    echo "operator: the computer asks for the code; sending $code"
    echo "code $uid $code" >&8
    "$operator_bin" --port="$port" --code="$code" --certs="$base/certs" --root="$base/desk" \
      --plugins=desktop:10,sysinfo:11 <"$base/desk.in" >"$base/desk.out" 2>&1 &
    desk_pid=$!
    exec 9>"$base/desk.in"
    wait_for "$base/desk.out" '"event":"version","version":"4.4.0"' 600 ||
      { echo "run-service: the desk did not reach the session host" >&2; return 1; }
    echo "desk: in the session, host version 4.4.0; closing it"
    echo "close_connection" >&9
    wait_for "$base/operator.out" '"event":"send_start","peer":"'"$uid"'","result":"ok"' 600 ||
      { echo "run-service: the operator got no \"ok\" for the start" >&2; return 1; }
    echo "operator: send_start ok (the monitor reported the host's end)"
  }
  road && started=1
  [ "$started" -eq 1 ] && [ "$gui" -eq 1 ] && step "the session started and ended; the operator got \"ok\""
  if [ "$gui" -eq 1 ] && [ -n "${tray_pid:-}" ] && tray_menu; then
    # "Settings...": the starter asks for the administrator's password.
    xdo key s
    asked=$(find_window "^Qel Ondurix\$")
    if [ -n "$asked" ]; then
      shot "$asked" starter-password "the tray's \"Settings...\" runs QelOndurixStarter, which asks for the password"
      xdo windowfocus --sync "$asked"
      xdo type --delay 20 "$sudo_password"
      xdo key Return
      settings=
      for _ in $(seq 200); do
        settings=$(xdo search --onlyvisible --name "Settings" 2>/dev/null | head -n 1 || true)
        [ -n "$settings" ] && break
        sleep 0.1
      done
      if [ -n "$settings" ]; then
        sleep 1 # the window paints its sections after it maps
        shot "$settings" settings-window "the settings window, run as root through the sudo stand-in's broker"
      else
        step "no settings window showed (see $root/fake/sudo.args and $install/jox_gui.out)"
      fi
    else
      step "the starter showed no password window"
    fi
  fi
  # Root's side ran with this job's system root: nothing of the run lands
  # in the machine's shared temporary folder.
  if [ "$(stat -c %Y /tmp/jox_tmp.out 2>/dev/null || echo none)" != "$outside_log_before" ]; then
    step "the run wrote /tmp/jox_tmp.out, outside its temporary folder"
  fi
  echo "--- the monitor's log"
  grep -E 'starting: |got command' "$root/Library/QelRuntime/jox_monitor_4242.out" 2>/dev/null || true
fi

echo "--- launchd"
cat "$root/fake/launchd.log" 2>/dev/null || true
echo "--- the service's endpoint"
grep -E 'commandReceived|enabling service mode' "$install/jox_service.out" 2>/dev/null || true

set +e
env -i "${run_env[@]}" "$install/QelOndurix" uninstall
set -e
echo "--- launchd after uninstall"
grep -E '^(unload|exit)' "$root/fake/launchd.log" || true
if [ "$gui" -eq 1 ]; then
  {
    echo "What the local user's side showed, step by step:"
    for line in "${summary[@]}"; do echo "- $line"; done
  } >"$shots/summary.txt"
  echo "run-service: screenshots and summary.txt in $shots (look at them with any image viewer)"
fi
if [ "$stranger_in" -eq 1 ]; then
  echo "run-service: a client without the X server's cookie got in" >&2
  exit 1
fi
if [ "$registered" -eq 0 ]; then
  echo "run-service: no monitor registered" >&2
  exit 1
fi
echo "run-service: the console's monitor registered with the service"
[ "$session" -eq 1 ] || exit 0
if [ "$started" -eq 1 ]; then
  echo "run-service: the operator's session started through the monitor and ended \"ok\""
  exit 0
fi
echo "run-service: the session road did not end \"ok\"" >&2
exit 1
