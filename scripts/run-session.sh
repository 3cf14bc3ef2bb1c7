#!/usr/bin/env bash
# The remote-access main job: one session of the session host QelLightFast
# across the stand-in relay to the operator simulator. Builds what is
# missing, starts the relay (tools/relay_sim, a session table for the code),
# the operator's end (tools/operator_sim) and QelLightFast as the session
# monitor starts it, under a temporary QEL_SYSTEM_ROOT.
#
# Usage: scripts/run-session.sh [options]
#   Without --interactive: a private Xvfb (1280x800) with a moving scene
#   (tools/xscene "show"), the real desktop plug-in Pavona.so beside the
#   host, the operator's bridge and the viewer simulator as the operator's
#   desktop plug-in. The X server takes only clients with its cookie (a
#   0600 authority file of the host's user, in XAUTHORITY for the job's own
#   clients); a local user without it is checked to be refused. Once the
#   first full frame arrives the operator moves the pointer and types a
#   text, both checked in the X server; then the operator's picture and the
#   X server's own are saved and compared, the operator stops the session
#   and a summary is printed.
#     --keep DIR     the folder that keeps what the run saw (default:
#                    run-session-out in the current folder; also --out DIR
#                    or RUN_SESSION_OUT): operator-view.png, desktop.png,
#                    summary.txt and logs/
#     --frames N     scene frames, 40 ms each (default 250)
#     --text TEXT    what the operator types, printable ASCII (default
#                    "hello"); the viewer holds Shift for shifted characters
#   --interactive    reads commands from its input instead:
#     desk command    a line for the operator simulator: "version", "state k=v",
#                     "text <t>", "stream <n> <t>", "close_connection", "stop"
#     tray stop|show  the tray's IPC request to the host's session
#     relay <line>    a control line for the relay: "server <command>" sends a
#                     server command, as JSON, to the host: {"word":
#                     "dont_reconnect"}, {"word": "open_at_end ", "arg": "url"}
#                     (a word with its argument), {"features": {"desktop":
#                     {"stream_control": "true"}}}, {"notice": {"k": "v"}}
#                     or {"raw": "text"}; "kill <sid>" ends a paired channel
#     wait <text>     waits (30 s at most) until a shown line holds <text>
#     sleep <s>       pauses
#     quit            ends the run (also the end of the input)
#   Lines are shown as "desk>", "host>" (the host's trace, main tags only),
#   "relay>" and "dialog>"; each line sent to the operator is echoed as
#   "desk<", and a line the operator or the relay cannot read comes back as
#   a "bad-input" event.
#   Both modes:
#     --port N       the relay's port (default: a free one)
#     --no-build     use the build as it is
#     --help         this text
# BUILD_DIR picks the build folder; PAVONA the desktop plug-in placed beside
# the host (default: the build's Pavona.so, or with --interactive the test
# double, which needs no display); DIALOG the program the host starts as its
# external GUI, "<program> light_dialog <parameters>" (default the build's
# tools/fake_light_dialog; a windowed one such as the built QelOndurix needs
# a display: with --interactive, DISPLAY from the environment). Host status
# files go to <system root>/Library/QelRuntime/status, where the tray of
# that system root looks for them. As root the host runs as the calling sudo
# user or the spare uid 4242, since a root host starts no dialog.
#
# Exit status: 0 the session worked, 1 it did not (no frame, input not seen,
# a client without the X server's cookie got in, ...), 2 a bad command line, 3 a missing tool, 4 the port is in use, 5 the
# relay did not come up, 6 Xvfb did not start. Every process started here is
# stopped by its PID on every path, and the temporary folder goes.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/lib/private_x.sh"
build=${BUILD_DIR:-"$here/build"}
code=123456
started=$(date +%s.%N)

usage() { sed -n '/^# Usage:/,/^# Exit status/p' "$0" | sed -e 's/^# \{0,1\}//' -e '$d'; }
fail() { # CODE TEXT
  echo "run-session: $2" >&2
  exit "$1"
}

interactive=0 build_first=1 port=0 frames=250 text=hello
out=${RUN_SESSION_OUT:-"$PWD/run-session-out"}
while [ $# -gt 0 ]; do
  case "$1" in
    --interactive) interactive=1 ;;
    --no-build) build_first=0 ;;
    --port|--out|--keep|--frames|--text)
      [ $# -ge 2 ] || fail 2 "$1 needs a value (see --help)"
      case "$1" in
        --port) port=$2 ;; --out|--keep) out=$2 ;; --frames) frames=$2 ;; --text) text=$2 ;;
      esac
      shift ;;
    --help|-h) usage; exit 0 ;;
    *) fail 2 "unknown option $1 (see --help)" ;;
  esac
  shift
done
[[ "$port" =~ ^[0-9]+$ ]] && [ "$port" -lt 65536 ] || fail 2 "--port needs a number below 65536"
asked_port=$port
[[ "$frames" =~ ^[0-9]+$ ]] && [ "$frames" -ge 1 ] || fail 2 "--frames needs a number of at least 1"
[ -n "$text" ] && [[ "$text" != *[^\ -~]* ]] || fail 2 "--text needs printable ASCII text"

# Tools a run needs that the build does not make: missing ones are installed
# from their lists, as the test command installs them.
need_tools() {
  local missing=() lists=("$here/scripts/deps/relay-sim.txt")
  [ -x /usr/bin/python3 ] || missing+=(python3)
  /usr/bin/python3 -c 'import cryptography' 2>/dev/null || missing+=(python3-cryptography)
  if [ $interactive -eq 0 ]; then
    lists+=("$here/scripts/deps/kvsc-x11.txt" "$here/scripts/deps/kvsc.txt")
    [ -x /usr/bin/Xvfb ] || missing+=(Xvfb)
    [ -x /usr/bin/xauth ] || missing+=(xauth)
    /usr/bin/python3 -c 'import Xlib' 2>/dev/null || missing+=(python3-xlib)
    /usr/bin/python3 -c 'import PIL' 2>/dev/null || missing+=(python3-pil)
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "run-session: installing what is missing (${missing[*]}) with scripts/install-deps.sh"
  "$here/scripts/install-deps.sh" "${lists[@]}" ||
    fail 3 "${missing[*]} missing and scripts/install-deps.sh could not install it (lists: ${lists[*]#"$here/"})"
  [ -x /usr/bin/python3 ] || fail 3 "/usr/bin/python3 is not installed"
  if [ $interactive -eq 0 ]; then
    [ -x /usr/bin/Xvfb ] || fail 3 "Xvfb is not installed (package xvfb, scripts/deps/kvsc-x11.txt)"
    [ -x /usr/bin/xauth ] || fail 3 "xauth is not installed (package xauth, scripts/deps/kvsc-x11.txt)"
  fi
}
need_tools

if [ $build_first -eq 1 ]; then
  if [ ! -f "$build/build.ninja" ]; then
    "$here/scripts/install-deps.sh"
    echo "run-session: configuring the build in $build"
    cmake -S "$here" -B "$build" -G Ninja >/dev/null || fail 1 "cmake could not configure $build"
  fi
  targets=(QelLightFast operator_sim fake_light_dialog fake_launchctl fake_cgsession)
  if [ $interactive -eq 1 ]; then targets+=(qel-fx-pavona); else targets+=(Pavona kvsc_stream); fi
  echo "run-session: building what the run needs in $build (--no-build skips this)"
  cmake --build "$build" --target "${targets[@]}" || fail 1 "the build failed (run: cmake --build $build)"
fi

host_bin=$build/qel_light/host/QelLightFast
desk_bin=$build/tools/operator_sim/operator_sim
dialog_bin=${DIALOG:-$build/tools/fake_light_dialog/fake_light_dialog}
if [ $interactive -eq 1 ]; then
  pavona=${PAVONA:-$build/qel_light/tests/e2e/pavona_fixture/Pavona.so}
else
  pavona=${PAVONA:-$build/pavona/Pavona.so}
fi
for f in "$host_bin" "$desk_bin" "$dialog_bin"; do
  [ -x "$f" ] || fail 3 "$f is not built (run without --no-build, or set BUILD_DIR)"
done
[ $interactive -eq 1 ] || [ -f "$pavona" ] || fail 3 "no desktop plug-in at $pavona"

work=$(mktemp -d "${TMPDIR:-/tmp}/run-session-XXXXXX")
chmod 0755 "$work"
sys=$work/root
relay_pid="" desk_pid="" host_pid="" keeper_pid="" sentinel="" xvfb_pid="" scene_pid="" viewer_pid=""
watchers=()
stop_pid() { # PID [SIGNAL]: ends one process of ours (5 s for a SIGTERM) and reaps it
  local state
  [ -n "$1" ] || return 0
  if kill -"${2:-KILL}" "$1" 2>/dev/null; then
    for _ in $(seq 50); do
      state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || state=""
      [ -n "$state" ] && [ "$state" != Z ] || break
      sleep 0.1
    done
    kill -KILL "$1" 2>/dev/null || true
  fi
  wait "$1" 2>/dev/null || true
}
cleanup() {
  exec 7>&- 8>&- 2>/dev/null || true
  stop_pid "$viewer_pid"
  stop_pid "$host_pid"
  # The host starts its dialog, which names its endpoint in the private
  # root by its PID ("light_dialog_<pid>", or the drop window's
  # "qellightfast_<pid>"); only a process that runs the dialog is ended.
  while IFS= read -r sock; do
    p=${sock##*/}; p=${p##*_}; p=${p%.ipc}
    if [[ "$p" =~ ^[0-9]+$ ]] && [ "$(tr '\0' '\n' <"/proc/$p/cmdline" 2>/dev/null | head -n 1)" = "$sys/app/light_dialog" ]; then
      kill -KILL "$p" 2>/dev/null || true
    fi
  done < <(find "$sys" \( -name 'light_dialog_*.ipc' -o -name 'qellightfast_*.ipc' \) 2>/dev/null)
  stop_pid "$keeper_pid"
  stop_pid "$desk_pid"
  stop_pid "$relay_pid"
  stop_pid "$scene_pid"
  # TERM lets the X server remove its socket and lock file.
  stop_pid "$xvfb_pid" TERM
  stop_pid "$sentinel"
  for w in "${watchers[@]}"; do stop_pid "$w"; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

now() { date +%s.%N; }
# Waits up to SECONDS for a fixed text in a file.
wait_for() { # SECONDS FILE TEXT
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    grep -qF -- "$3" "$2" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Who the host runs as: itself, or under root a plain user.
run_as=()
uid=$(id -u)
if [ "$uid" -eq 0 ]; then
  uid=4242
  if [ -n "${SUDO_UID:-}" ] && [ "${SUDO_UID}" != 0 ]; then uid=$SUDO_UID; fi
  run_as=(setpriv --reuid="$uid" --regid="$uid" --clear-groups --)
fi

status_dir=$sys/Library/QelRuntime/status
mkdir -p "$sys"/{tmp,dev,bin,app,home,operator,fake} "$sys/Library/QelRuntime/sessions" "$status_dir" \
  "$sys/System/Library/CoreServices/Menu Extras/User.menu/Contents/Resources" \
  "$sys/etc/tevrin/Grid/demo" "$sys/etc/tevrin/Qel+Light"
chmod 1777 "$sys/tmp" "$sys/Library/QelRuntime/sessions" "$status_dir"
: >"$sys/dev/console"
install -m 0755 "$host_bin" "$sys/app/QelLightFast"
[ -f "$pavona" ] && install -m 0755 "$pavona" "$sys/app/Pavona.so"
# The plug-in runs every shared screen's encoder in the streamer beside it.
streamer=$(dirname "$pavona")/kvsc_stream
[ -f "$streamer" ] && install -m 0755 "$streamer" "$sys/app/kvsc_stream"
install -m 0755 "$dialog_bin" "$sys/app/light_dialog"
install -m 0755 "$build/tools/fake_launchctl/fake_launchctl" "$sys/bin/launchctl"
install -m 0755 "$build/tools/fake_cgsession/fake_cgsession" \
  "$sys/System/Library/CoreServices/Menu Extras/User.menu/Contents/Resources/CGSession"

if [ ${#run_as[@]} -gt 0 ] && ! "${run_as[@]}" test -x "$sys/app/QelLightFast"; then
  fail 3 "the host's user (uid $uid) cannot reach $work: set TMPDIR to a folder other users may enter"
fi

mkdir -p "$work/certs"
/usr/bin/python3 "$here/tools/relay_sim/make_relay_certs.py" "$work/certs" >/dev/null
# The main job's server allows the operator's keyboard and mouse.
features=""
[ $interactive -eq 1 ] || features=', "after_resolve": [{"features": {"desktop": {"stream_control": "true"}}}]'
cat >"$work/scenario.json" <<EOF
{"port": $port,
 "connection_data": {"grid_id": "G1", "grid_name": "Demo Grid"},
 "connection_data_files": {"key_cs": "$work/certs/v1.pem"},
 "inner_tls": {"cert": "$work/certs/v1.pem", "key": "$work/certs/v1.key"},
 "sessions": {"table": [{"code": "$code", "username": "operator"}]$features}}
EOF
mkfifo "$work/relay.in" "$work/desk.in"
/usr/bin/python3 "$here/tools/relay_sim/relay_sim.py" "$work/scenario.json" "$work/relay.jsonl" \
  <"$work/relay.in" >"$work/relay.out" 2>&1 &
relay_pid=$!
exec 7>"$work/relay.in"
for _ in $(seq 100); do
  grep -q '^PLAIN ' "$work/relay.out" 2>/dev/null && break
  kill -0 "$relay_pid" 2>/dev/null || break
  sleep 0.1
done
port=$(sed -n 's/^PLAIN \([0-9]*\).*/\1/p' "$work/relay.out")
if [ -z "$port" ]; then
  if grep -q 'Address already in use' "$work/relay.out"; then
    fail 4 "port $asked_port is in use: pick another with --port N, or leave --port out for a free one"
  fi
  tail -n 5 "$work/relay.out" | sed 's/^/relay> /' >&2
  fail 5 "the relay did not come up within 10 s (tools/relay_sim/relay_sim.py; its last lines above)"
fi

# The grid "demo" and the peer channel's CA, as the service would have
# stored them (one file per key in the system store).
printf '127.0.0.1:%s' "$port" >"$sys/etc/tevrin/Grid/demo/Qel+Light%3a%3aaddress"
printf '%s' "$port" >"$sys/etc/tevrin/Grid/demo/Qel+Light%3a%3aports"
install -m 0644 "$work/certs/peer-ca.pem" "$sys/etc/tevrin/Qel+Light/peer_channel_ca"
chown -R "$uid:$uid" "$sys/dev/console" "$sys/home" "$sys/app" "$sys/fake"

# The host as the session monitor starts it; a keeper subshell reaps it and
# keeps its status (137 is SIGKILL, how the host ends itself).
start_host() { # ON-CONNECT [ENV...]
  local on_connect=$1
  shift
  (
    env "$@" QEL_SYSTEM_ROOT="$sys" TMPDIR="$sys/tmp" HOME="$sys/home" "${run_as[@]}" "$sys/app/QelLightFast" \
      --grid-conf demo --status-path "$status_dir" --external-gui "$sys/app/light_dialog" \
      --connect "$code" --on-connect "$on_connect" --force-transport direct \
      >"$work/host.out" 2>&1 </dev/null &
    echo $! >"$work/host.pid"
    s=0
    wait $! || s=$?
    echo $s >"$work/host.status"
  ) 2>/dev/null &
  keeper_pid=$!
  for _ in $(seq 50); do [ -s "$work/host.pid" ] && break; sleep 0.1; done
  host_pid=$(cat "$work/host.pid")
}
# A host still running is ended as the session monitor ends it.
end_host() {
  kill -TERM "$host_pid" 2>/dev/null || true
  for _ in $(seq 150); do [ -s "$work/host.status" ] && break; sleep 0.1; done
  status=$(cat "$work/host.status" 2>/dev/null || echo unknown)
}
host_ended() {
  case $1 in
    # The host ends itself with SIGKILL once its session is over.
    137) echo "the session host then ended itself, as it does after a session" ;;
    143) echo "the session host was stopped (SIGTERM) as the session monitor stops it" ;;
    unknown) echo "the session host's end was not seen" ;;
    *) echo "the session host ended with exit status $1, an error (its log: host.out)" ;;
  esac
}

if [ $interactive -eq 1 ]; then
  "$desk_bin" --port="$port" --code="$code" --certs="$work/certs" --root="$sys/operator" \
    <"$work/desk.in" >"$work/desk.out" 2>"$work/desk.err" &
  desk_pid=$!
  exec 8>"$work/desk.in"
  start_host 'desktop?black=true'
  trace=$sys/Library/QelRuntime/sessions/1/trace.out
  : >"$work/shown"
  # The watchers end a second after the sentinel does (tail --pid).
  sleep infinity &
  sentinel=$!
  watch() { tail -n +1 -F --pid="$sentinel" "$1" 2>/dev/null; }
  watch "$work/desk.out" | sed -u 's/^/desk> /' | tee -a "$work/shown" &
  watchers+=($!)
  watch "$trace" |
    grep --line-buffered -E 'Z (main|fastlight|plugins|ipc_handler|handle_command|qellight|lock computer|obsolete_user_switch_handler[a-z_]*): ' |
    sed -u 's/^[^ ]* /host> /' | tee -a "$work/shown" &
  watchers+=($!)
  watch "$sys/fake/light_dialog.log" | sed -u 's/^/dialog> /' | tee -a "$work/shown" &
  watchers+=($!)
  watch "$work/relay.jsonl" | grep --line-buffered -E '"(session-call|server-command|bad-input)"' |
    sed -u 's/^/relay> /' | tee -a "$work/shown" &
  watchers+=($!)

  # The tray's request: the target session and the command as packet strings
  # (bytes, then the length's little-endian bytes and their count), one frame.
  tray() {
    /usr/bin/python3 - "$sys/tmp/qellightfast_$host_pid.ipc" "ss.1_c" "$1" <<'EOF'
import socket, struct, sys
def num(n):
    b = b""
    while n:
        b += bytes([n & 255]); n >>= 8
    return b + bytes([len(b)])
def text(s):
    s = s.encode(); return s + num(len(s))
path, target, command = sys.argv[1:4]
request = text(target) + text(command)
c = socket.socket(socket.AF_UNIX); c.settimeout(30)
try:
    c.connect(path)
    c.sendall(struct.pack("=I", len(request)) + request)
    head = c.recv(4, socket.MSG_WAITALL)
    body = c.recv(struct.unpack("=I", head)[0], socket.MSG_WAITALL) if len(head) == 4 else b""
    print("tray> %s: reply %s" % (command, body.hex() or "(empty)"))
except OSError as e:
    print("tray> %s: %s" % (command, e))
EOF
  }

  echo "run-session: relay on 127.0.0.1:$port, host pid $host_pid (uid $uid), system root $sys"
  while kill -0 "$host_pid" 2>/dev/null && IFS= read -r line; do
    case "$line" in
      ''|'#'*) ;;
      quit) break ;;
      'tray '*) tray "${line#tray }" ;;
      'relay '*) printf '%s\n' "${line#relay }" >&7; echo "relay< ${line#relay }" ;;
      'sleep '*) sleep "${line#sleep }" ;;
      'wait '*)
        want=${line#wait }
        wait_for 30 "$work/shown" "$want" || echo "run-session: no \"$want\" within 30 s" ;;
      *) printf '%s\n' "$line" >&8; echo "desk< $line" ;;
    esac
  done
  end_host
  # The last lines of the watchers come before the summary.
  sleep 1
  kill "$sentinel" 2>/dev/null || true
  wait "${watchers[@]}" 2>/dev/null || true
  echo "run-session: $(host_ended "$status")"
  echo "run-session: status files left: $(ls "$status_dir" | tr '\n' ' ')"
  exit 0
fi

# --- The main job: the real desktop on a private X server. ---
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -rf "$out/operator-view.png" "$out/desktop.png" "$out/summary.txt" "$out/logs"

# Xvfb names the display it took (-displayfd), so parallel runs never share
# one; the same server the X11 tests start, at 1280x800. Its cookie is the
# host's user's, as a desktop login's is; root's clients read it too.
x_authority "$work/xauthority" "$uid" || fail 3 "xauth could not write the X server's cookie into $work"
export XAUTHORITY=$work/xauthority
xvfb_started=0
start_x "$XAUTHORITY" "$work/xvfb.out" -screen 0 1280x800x24 -noreset +extension RANDR && xvfb_started=1
xvfb_pid=$x_pid
display=$x_display
if [ $xvfb_started -eq 0 ]; then
  tail -n 5 "$work/xvfb.out" | sed 's/^/xvfb> /' >&2
  fail 6 "Xvfb did not start within 10 s (its last lines above)"
fi
export DISPLAY=$display

DISPLAY=$display /usr/bin/python3 "$here/tools/xscene/xscene.py" show "$frames" >"$work/scene.out" 2>&1 &
scene_pid=$!
wait_for 10 "$work/scene.out" '"ready"' || fail 1 "the scene did not start on $display: $(tail -n 3 "$work/scene.out")"
stranger=$(x_stranger "$display")
[ "$(id -u)" -eq 0 ] && stranger_is="uid 65534" || stranger_is="an empty XAUTHORITY"

"$desk_bin" --port="$port" --code="$code" --certs="$work/certs" --root="$sys/operator" \
  --bridge="$work/bridge.sock" <"$work/desk.in" >"$work/desk.out" 2>"$work/desk.err" &
desk_pid=$!
exec 8>"$work/desk.in"
wait_for 10 "$work/desk.out" '"state":"listening"' || fail 1 "the operator simulator's bridge did not start"

echo "run-session: relay on 127.0.0.1:$port, X server $display, the scene is moving; connecting"
host_started=$(now)
start_host 'desktop?show=1&control=1' DISPLAY="$display"

# The viewer simulator plays the operator's desktop plug-in on the bridge:
# after the first full frame it moves the pointer and types, and it ends once
# the screen has been still for 1.5 s.
/usr/bin/python3 "$here/tools/kvsc_viewer/kvsc_viewer.py" --plugin-peer "$work/bridge.sock" --peer-request none \
  --peer-wait 60 --pointer 0,640,400 --type "$text" --quiet-ms 1500 --max-seconds 90 \
  --trace "$work/viewer.jsonl" --png "$out/operator-view.png" >"$work/viewer.out" 2>&1 &
viewer_pid=$!
connected=""
for _ in $(seq 1200); do
  # "session_connect": the operator's channel to this session's host
  # ("connected" is only the operator's own link to the relay).
  if [ -z "$connected" ] && grep -qF '"status":"session_connect"' "$work/desk.out"; then
    connected=$(now)
    echo "run-session: the operator is connected; waiting for the first full frame"
  fi
  kill -0 "$viewer_pid" 2>/dev/null || break
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.1
done
viewer_status=0
if kill -0 "$viewer_pid" 2>/dev/null; then
  stop_pid "$viewer_pid"
  viewer_status=timeout
else
  wait "$viewer_pid" || viewer_status=$?
fi
viewer_pid=""

# The X server's own picture, once the screen is still.
DISPLAY=$display /usr/bin/python3 "$here/tools/xscene/xscene.py" shot "$out/desktop.png" >"$work/shot.out" 2>&1 || true
compare='{}'
if [ -f "$out/operator-view.png" ] && [ -f "$out/desktop.png" ]; then
  compare=$(/usr/bin/python3 "$here/tools/kvsc_viewer/kvsc_viewer.py" --compare "$out/operator-view.png" \
    "$out/desktop.png" --max-differing 1000000000 --max-mean 255 || true)
fi

# The operator stops the session; the host, which would wait for the
# operator to come back, is then ended as the session monitor ends it.
ended_by=operator
printf 'stop\n' >&8 || true
wait_for 15 "$work/desk.out" '{"event":"stopped"}' || ended_by=monitor
for _ in $(seq 30); do [ -s "$work/host.status" ] && break; sleep 0.1; done
[ -s "$work/host.status" ] || end_host
status=$(cat "$work/host.status" 2>/dev/null || echo unknown)
finished=$(now)

mkdir -p "$out/logs"
cp "$work/desk.out" "$work/viewer.out" "$work/viewer.jsonl" "$work/scene.out" "$work/relay.jsonl" \
  "$work/host.out" "$out/logs/" 2>/dev/null || true
cp "$sys/Library/QelRuntime/sessions/1/trace.out" "$out/logs/host-trace.out" 2>/dev/null || true

set +e
/usr/bin/python3 - "$work" "$out" "$text" "$host_started" "${connected:-}" "$started" "$finished" \
  "$viewer_status" "$compare" "$(host_ended "$status")" "$ended_by" "$stranger" "$stranger_is" <<'EOF' | tee "$out/summary.txt"
import json, os, sys

(work, out, text, host_started, connected, started, finished, viewer_status, compare, ended, ended_by, stranger,
 stranger_is) = sys.argv[1:]
host_started, started, finished = float(host_started), float(started), float(finished)


def lines(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return [l for l in f.read().splitlines() if l.strip()]
    except OSError:
        return []


def records(path):
    got = []
    for l in lines(path):
        try:
            got.append(json.loads(l))
        except ValueError:
            pass
    return got


viewer = next((r for r in reversed(records(work + "/viewer.out")) if r.get("msg") == "summary"), {})
scene = records(work + "/scene.out")
relay = records(work + "/relay.jsonl")
ok = True
say = []
say.append("run-session: summary")
if stranger == "refused":
    say.append("  X server          takes only the job's cookie: a client without it (%s) was refused" % stranger_is)
else:
    say.append("  X server          a client without the job's cookie (%s) was not refused: %s" % (stranger_is, stranger))
    ok = False
if connected:
    say.append("  connect time      %.1f s from the host's start to the operator's channel" %
               (float(connected) - host_started))
else:
    say.append("  connect time      the operator never connected")
    ok = False
updates = viewer.get("updates", 0)
first = viewer.get("first_update_at")
if updates and first:
    say.append("  first full frame  %.1f s after the host's start" % (first - host_started))
    size = viewer.get("bytes", 0)
    say.append("  frames received   %d, %d bytes (%d bytes a frame)" % (updates, size, size // updates))
    fps = viewer.get("fps")
    say.append("  frames a second   %s" % ("%.1f" % fps if fps else "(one frame only)"))
else:
    say.append("  frames received   none (%s)" % (viewer.get("error") or "viewer status %s" % viewer_status))
    ok = False
if viewer.get("error"):
    say.append("  viewer error      %s" % viewer["error"])
    ok = False
motion = [r for r in scene if r.get("event") == "motion"]
if motion and (motion[-1]["x"], motion[-1]["y"]) == (640, 400):
    say.append("  pointer           moved to 640,400; the X server saw it there")
else:
    where = "%d,%d" % (motion[-1]["x"], motion[-1]["y"]) if motion else "no motion at all"
    say.append("  pointer           moved to 640,400; the X server saw %s" % where)
    ok = False
# Shift, which the viewer holds around shifted characters, types nothing.
keys = [r for r in scene if r.get("event") == "key" and r.get("text")]
pressed = "".join(r["text"] for r in keys if r.get("down"))
released = sum(1 for r in keys if not r.get("down"))
if pressed == text and released == len(text):
    say.append("  keys              typed \"%s\"; the X server got each press and release" % text)
else:
    say.append("  keys              typed \"%s\"; the X server got \"%s\" (%d of %d keys released)" %
               (text, pressed, released, len(text)))
    ok = False
try:
    c = json.loads(compare)
except ValueError:
    c = {}
shown = os.path.relpath(out)
if shown.startswith(".."):
    shown = out
if "mean" in c:
    say.append("  pictures          the operator's view and the X server's picture differ by %.3f on average "
               "(colour values 0-255)" % c["mean"])
    n, b = c.get("differing", 0), c.get("bounds")
    if not n:
        say.append("                    every pixel is the same")
    elif b and b[0] >= 640 - 64 and b[1] >= 400 - 64 and b[2] <= 640 + 64 and b[3] <= 400 + 64:
        # The operator's view draws the pointer into the picture; the X
        # server's own picture has no pointer in it.
        say.append("                    %d pixels differ, all at x %d-%d, y %d-%d: the pointer at 640,400, "
                   "which only the operator's view draws" % (n, b[0], b[2], b[1], b[3]))
    else:
        say.append("                    %d pixels differ, at x %d-%d, y %d-%d" % (n, b[0], b[2], b[1], b[3]))
else:
    say.append("  pictures          not compared: %s" % (c.get("reason") or "a picture is missing"))
    ok = False
calls = {}
for r in relay:
    if r.get("event") == "session-call":
        calls[r.get("name", "?")] = calls.get(r.get("name", "?"), 0) + 1
say.append("  relay calls       %d: %s" % (sum(calls.values()),
                                           ", ".join("%s x%d" % kv for kv in sorted(calls.items())) or "none"))
say.append("  session ended     %s; %s" % ("the operator stopped it" if ended_by == "operator"
                                          else "the operator could not stop it", ended))
say.append("  whole run         %.0f s" % (finished - started))
say.append("kept in %s:" % shown)
say.append("  operator-view.png what the operator saw; desktop.png the X server's own picture "
           "(open them with an image viewer, e.g. xdg-open)")
say.append("  summary.txt       this summary; logs/ the operator's, viewer's, relay's and host's logs "
           "(host-trace.out is the session host's trace)")
print("\n".join(say))
sys.exit(0 if ok else 1)
EOF
result=${PIPESTATUS[0]}
set -e
exit "$result"
