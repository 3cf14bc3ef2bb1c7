#!/usr/bin/env bash
# The remote-access main job: one session of the session host QelLightFast
# across the stand-in relay to the operator simulator. Builds what is
# missing, starts the relay (tools/relay_sim, a session table for the code),
# the operator's end (tools/operator_sim) and QelLightFast as the session
# monitor starts it, under a temporary QEL_SYSTEM_ROOT, then reads commands
# and shows what the desk, the host and its dialog do.
#
# Usage: scripts/run-session.sh          (commands typed or piped in)
#   desk command    a line for the operator simulator: "version", "state k=v",
#                   "text <t>", "stream <n> <t>", "close_connection", "stop"
#   tray stop|show  the tray's IPC request to the host's session
#   relay <line>    a control line for the relay ("server {...}")
#   wait <text>     waits (30 s at most) until a shown line holds <text>
#   sleep <s>       pauses
#   quit            ends the run (also the end of the input)
# Lines are shown as "desk>", "host>" (the host's trace, main tags only),
# "relay>" and "dialog>". BUILD_DIR picks the build folder; PAVONA the
# desktop plug-in placed beside the host (default: the build's test double,
# which needs no display). As root the host runs as the calling sudo user or
# the spare uid 4242, since a root host starts no dialog.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-"$here/build"}
code=123456

if [ ! -f "$build/build.ninja" ]; then
  "$here/scripts/install-deps.sh"
  cmake -S "$here" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target QelLightFast operator_sim fake_light_dialog fake_launchctl fake_cgsession \
  qel-fx-pavona >/dev/null

host_bin=$build/qel_light/host/QelLightFast
desk_bin=$build/tools/operator_sim/operator_sim
dialog_bin=$build/tools/fake_light_dialog/fake_light_dialog
pavona=${PAVONA:-$build/qel_light/tests/e2e/pavona_fixture/Pavona.so}

work=$(mktemp -d "${TMPDIR:-/tmp}/run-session-XXXXXX")
chmod 0755 "$work"
sys=$work/root
relay_pid="" desk_pid="" host_pid="" sentinel=""
cleanup() {
  exec 7>&- 8>&- 2>/dev/null || true
  for p in $host_pid $desk_pid $relay_pid $sentinel; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Who the host runs as: itself, or under root a plain user.
run_as=()
uid=$(id -u)
if [ "$uid" -eq 0 ]; then
  uid=4242
  if [ -n "${SUDO_UID:-}" ] && [ "${SUDO_UID}" != 0 ]; then uid=$SUDO_UID; fi
  run_as=(setpriv --reuid="$uid" --regid="$uid" --clear-groups --)
fi

mkdir -p "$sys"/{tmp,dev,bin,app,home,status,operator,fake} "$sys/Library/QelRuntime/sessions" \
  "$sys/System/Library/CoreServices/Menu Extras/User.menu/Contents/Resources" \
  "$sys/etc/tevrin/Grid/demo" "$sys/etc/tevrin/Qel+Light"
chmod 1777 "$sys/tmp" "$sys/Library/QelRuntime/sessions"
: >"$sys/dev/console"
install -m 0755 "$host_bin" "$sys/app/QelLightFast"
[ -f "$pavona" ] && install -m 0755 "$pavona" "$sys/app/Pavona.so"
install -m 0755 "$dialog_bin" "$sys/app/light_dialog"
install -m 0755 "$build/tools/fake_launchctl/fake_launchctl" "$sys/bin/launchctl"
install -m 0755 "$build/tools/fake_cgsession/fake_cgsession" \
  "$sys/System/Library/CoreServices/Menu Extras/User.menu/Contents/Resources/CGSession"

mkdir -p "$work/certs"
/usr/bin/python3 "$here/tools/relay_sim/make_relay_certs.py" "$work/certs" >/dev/null
cat >"$work/scenario.json" <<EOF
{"connection_data": {"grid_id": "G1", "grid_name": "Demo Grid"},
 "connection_data_files": {"key_cs": "$work/certs/v1.pem"},
 "inner_tls": {"cert": "$work/certs/v1.pem", "key": "$work/certs/v1.key"},
 "sessions": {"table": [{"code": "$code", "username": "operator"}]}}
EOF
mkfifo "$work/relay.in" "$work/desk.in"
/usr/bin/python3 "$here/tools/relay_sim/relay_sim.py" "$work/scenario.json" "$work/relay.jsonl" \
  <"$work/relay.in" >"$work/relay.out" 2>&1 &
relay_pid=$!
exec 7>"$work/relay.in"
for _ in $(seq 100); do grep -q '^PLAIN ' "$work/relay.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^PLAIN \([0-9]*\).*/\1/p' "$work/relay.out")
[ -n "$port" ] || { echo "run-session: the relay did not start" >&2; cat "$work/relay.out" >&2; exit 1; }

# The grid "demo" and the peer channel's CA, as the service would have
# stored them (one file per key in the system store).
printf '127.0.0.1:%s' "$port" >"$sys/etc/tevrin/Grid/demo/Qel+Light%3a%3aaddress"
printf '%s' "$port" >"$sys/etc/tevrin/Grid/demo/Qel+Light%3a%3aports"
install -m 0644 "$work/certs/peer-ca.pem" "$sys/etc/tevrin/Qel+Light/peer_channel_ca"
chown -R "$uid:$uid" "$sys/dev/console" "$sys/home" "$sys/status" "$sys/app" "$sys/fake"

"$desk_bin" --port="$port" --code="$code" --certs="$work/certs" --root="$sys/operator" \
  <"$work/desk.in" >"$work/desk.out" 2>"$work/desk.err" &
desk_pid=$!
exec 8>"$work/desk.in"

# A keeper subshell reaps the host and keeps its status (a status of 137 is
# SIGKILL, how the host ends itself).
(
  env QEL_SYSTEM_ROOT="$sys" TMPDIR="$sys/tmp" HOME="$sys/home" "${run_as[@]}" "$sys/app/QelLightFast" \
    --grid-conf demo --status-path "$sys/status" --external-gui "$sys/app/light_dialog" \
    --connect "$code" --on-connect 'desktop?black=true' --force-transport direct \
    >"$work/host.out" 2>&1 </dev/null &
  echo $! >"$work/host.pid"
  s=0
  wait $! || s=$?
  echo $s >"$work/host.status"
) 2>/dev/null &
for _ in $(seq 50); do [ -s "$work/host.pid" ] && break; sleep 0.1; done
host_pid=$(cat "$work/host.pid")
trace=$sys/Library/QelRuntime/sessions/1/trace.out
: >"$work/shown"
# The watchers end a second after the sentinel does (tail --pid).
sleep infinity &
sentinel=$!
watchers=()
watch() { tail -n +1 -F --pid="$sentinel" "$1" 2>/dev/null; }
watch "$work/desk.out" | sed -u 's/^/desk> /' | tee -a "$work/shown" &
watchers+=($!)
watch "$trace" |
  grep --line-buffered -E 'Z (main|fastlight|plugins|ipc_handler|handle_command|qellight|lock computer|obsolete_user_switch_handler[a-z_]*): ' |
  sed -u 's/^[^ ]* /host> /' | tee -a "$work/shown" &
watchers+=($!)
watch "$sys/fake/light_dialog.log" | sed -u 's/^/dialog> /' | tee -a "$work/shown" &
watchers+=($!)
watch "$work/relay.jsonl" | grep --line-buffered -E '"(session-call|server-command)"' |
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
    'relay '*) printf '%s\n' "${line#relay }" >&7 ;;
    'sleep '*) sleep "${line#sleep }" ;;
    'wait '*)
      want=${line#wait }
      for _ in $(seq 300); do grep -qF -- "$want" "$work/shown" && break; sleep 0.1; done
      grep -qF -- "$want" "$work/shown" || echo "run-session: no \"$want\" within 30 s" ;;
    *) printf '%s\n' "$line" >&8 ;;
  esac
done

# A host still running is ended as the session monitor ends it.
kill -TERM "$host_pid" 2>/dev/null || true
for _ in $(seq 150); do [ -s "$work/host.status" ] && break; sleep 0.1; done
status=$(cat "$work/host.status" 2>/dev/null || echo unknown)
# The last lines of the watchers come before the summary.
sleep 1
kill "$sentinel" 2>/dev/null || true
wait "${watchers[@]}" 2>/dev/null || true
case $status in
  137) echo "run-session: the host ended (killed by SIGKILL, as it ends itself)" ;;
  *) echo "run-session: the host ended with status $status" ;;
esac
echo "run-session: status files left: $(ls "$sys/status" | tr '\n' ' ')"
