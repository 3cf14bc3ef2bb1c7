#!/usr/bin/env bash
# The main job: the agent daemon VelmoMacAgent64 talking to the stand-in
# manager server. Builds what is missing, installs an agent with sample
# stored files under a temporary system root, logs a console user in, lets
# the daemon fetch its settings and send, prints what the server received
# and stops both.
#
# Usage: scripts/run-agent.sh [options]   (as root; BUILD_DIR may be set)
#   --no-build     use the build as it is
#   --keep DIR     keep the run's files in DIR (the system root with the
#                  agent's logs and spool, what the server received); without
#                  it they are removed at the end
#   --help         this text
# Exit status: 0 the daemon sent its logs, 1 it did not or a step failed,
# 2 a bad command line.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-"$here/build"}

usage() { sed -n '/^# Usage:/,/^# Exit status/p' "$0" | sed -e 's/^# \{0,1\}//' -e '$d'; }
build_first=1 keep=""
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build_first=0 ;;
    --keep)
      [ $# -ge 2 ] || { echo "run-agent: --keep needs a folder (see --help)" >&2; exit 2; }
      keep=$2
      shift ;;
    --help|-h) usage; exit 0 ;;
    *) echo "run-agent: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

if [ "$(id -u)" -ne 0 ]; then
  echo "run-agent: the agent daemon runs as root; try: sudo $0" >&2
  exit 1
fi

if [ $build_first -eq 1 ]; then
  if [ ! -f "$build/build.ninja" ]; then
    "$here/scripts/install-deps.sh"
    echo "run-agent: configuring the build in $build"
    cmake -S "$here" -B "$build" -G Ninja >/dev/null
  fi
  echo "run-agent: building what the run needs in $build (--no-build skips this)"
  cmake --build "$build" --target velmo-agent-installables manager_server
fi

for t in tools/manager_server/manager_server; do
  [ -x "$build/$t" ] || { echo "run-agent: $build/$t is not built (run without --no-build, or set BUILD_DIR)" >&2; exit 1; }
done
server=$build/tools/manager_server/manager_server

if [ -n "$keep" ]; then
  mkdir -p "$keep" || { echo "run-agent: cannot make $keep" >&2; exit 1; }
  keep=$(cd "$keep" && pwd)
  rm -rf "$keep/run"
  work=$keep/run
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/run-agent-XXXXXX")
fi
sys=$work/root
server_pid=""
daemon_pid=""
user_pid=""
cleanup() {
  [ -n "$user_pid" ] && kill -TERM "$user_pid" 2>/dev/null || true
  [ -n "$daemon_pid" ] && kill -TERM -- "-$daemon_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null || true
  [ -n "$daemon_pid" ] && { sleep 0.5; kill -KILL -- "-$daemon_pid" 2>/dev/null || true; }
  wait 2>/dev/null || true
  [ -n "$keep" ] || rm -rf "$work"
}
trap cleanup EXIT

# The console user: whoever called sudo, else a demonstration account.
user=${SUDO_USER:-}
if [ -n "$user" ] && [ "$user" != root ]; then
  uid=$(id -u "$user")
else
  user=alice
  uid=4242
fi
# The account's home lies under the temporary root too, so the demonstration
# never reads or writes a real home directory.
home=$sys/Users/$user

conf=$sys/usr/local/VelmoMacAgent/conf
spool=$sys/var/spool/VelmoMacAgent
# The agent as `cmake --install` lays it down, with the system root as
# its prefix: its programs land where the daemon runs them.
cmake --install "$build" --prefix "$sys" --component agent >"$work/install.out" 2>&1 ||
  { echo "run-agent: cmake --install of $build failed:" >&2; cat "$work/install.out" >&2; exit 1; }
daemon=$sys/usr/local/VelmoMacAgent/bin64/VelmoMacAgent64
userlogger=$sys/usr/local/VelmoMacAgent/bin64/VelmoMacOperationLogU64
mkdir -p "$conf" "$spool" "$sys/var/log/VelmoMacAgent" \
  "$sys/tmp" "$sys/dev" "$sys/etc" "$home/.VelmoMacAgent" "$work/records" "$work/pki"
# The asset collector reads this machine as it would without a root: no
# system_profiler there, so its reports come from the kernel's /proc and
# /sys (DMI, interfaces, disks) and the package database, seen through the
# root.
mkdir -p "$sys/var/lib"
[ -d /var/lib/dpkg ] && ln -s /var/lib/dpkg "$sys/var/lib/dpkg"
mkdir -p "$sys/usr/share" "$sys/usr/local/share"
for d in /usr/share/applications /usr/local/share/applications; do
  [ -d "$d" ] && ln -s "$d" "$sys$d"
done
ln -s /proc "$sys/proc"
ln -s /sys "$sys/sys"
printf 'root:x:0:0:root:/var/root:/bin/sh\n%s:x:%s:%s:%s:%s:/bin/sh\n' "$user" "$uid" "$uid" "$user" "$home" >"$sys/etc/passwd"
# The daemon names the system after this machine's own os-release (no
# sw_vers here, as on every Linux machine).
[ -r /etc/os-release ] && cp -L /etc/os-release "$sys/etc/os-release"

# A fresh test CA; the agent trusts it and nothing else.
"$server" make-pki "$work/pki"
install -m 0644 "$work/pki/ca.pem" "$conf/manager-ca.pem"
"$server" --pki "$work/pki" --port-file "$work/port" --record-dir "$work/records" >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "run-agent: the manager server did not start" >&2; cat "$work/server.out" >&2; exit 1; }
port=$(cat "$work/port")

xml='<?xml version="1.0" encoding="UTF-8"?>'
printf '%s\n<ynx2_system><server_address>localhost</server_address><port_number>%s</port_number></ynx2_system>\n' "$xml" "$port" >"$conf/environment.conf"
printf '%s\n<ynx2_system><computer_id>C-DEMO-0001</computer_id><agent_id>A-DEMO-0001</agent_id></ynx2_system>\n' "$xml" >"$conf/system.conf"
printf '%s\n<ynx2_system><agent_version>2.0.0</agent_version></ynx2_system>\n' "$xml" >"$conf/version.conf"
# Ask for settings two seconds after the login; the server's settings follow.
printf '%s\n<ynx2><general_update_interval>2</general_update_interval><general_sending_interval>3600</general_sending_interval><general_sending_capacity_limit>1000</general_sending_capacity_limit></ynx2>\n' "$xml" >"$conf/setting.conf"
printf '%s\n<ynx2><sendAsset>1</sendAsset><sendOprLog>1</sendOprLog></ynx2>\n' "$xml" >"$conf/data.conf"

# What the operation logger would have left: two operation logs, naming
# the computer as every agent document does (the host name up to its first
# dot, the macOS local host name being absent).
pc_name=$(cut -d. -f1 /proc/sys/kernel/hostname)
crlf() { sed 's/$/\r/'; }
for n in 0 1; do
  crlf >"$spool/operation26030209310${n}00${n}.log" <<EOF
$xml
<ynx2 ver="1.2" type="log">
	<ynx2_operation_logs>
		<pc_name>$pc_name</pc_name>
		<user_name>$user</user_name>
	</ynx2_operation_logs>
	<ynx2_operation_applications>
		<date>2026/03/02 09:31:0$n</date>
		<name>Safari</name>
	</ynx2_operation_applications>
</ynx2>
EOF
done

# The console user logs in: the console belongs to them and their session
# left the login hand-off file.
printf 'name:%s\ndir:%s\0' "$user" "$home" >"$sys/tmp/.VelmoMacLoginUser.xml"
: >"$sys/dev/console"
chown "$uid:$uid" "$sys/tmp/.VelmoMacLoginUser.xml" "$sys/dev/console"

# The asset collector runs once, as the daemon starts it, and leaves this
# machine's inventory in the spool folder for the daemon to send.
if ! VELMO_SYSTEM_ROOT=$sys "$sys/usr/local/VelmoMacAgent/bin64/plugin/VelmoMacAsset64"; then
  echo "run-agent: the asset collector failed; the agent log says:" >&2
  cat "$sys/var/log/VelmoMacAgent/agent.log" >&2 || true
  exit 1
fi
echo "manager server: https://localhost:$port/velmomacserver/   console user: $user"
echo "starting VelmoMacAgent64 under $sys ..."
VELMO_SYSTEM_ROOT=$sys setsid "$daemon" 2>"$work/daemon.err" &
daemon_pid=$!

# launchd would start the per-user logger in the user's session: here it
# runs as the console user, under the same root.
chmod 0755 "$work" "$sys" "$sys/Users"
chmod 1777 "$sys/tmp"
chown -R "$uid:$uid" "$home"
echo "starting VelmoMacOperationLogU64 as $user ..."
VELMO_SYSTEM_ROOT=$sys DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-bus \
  setpriv --reuid="$uid" --regid="$uid" --clear-groups "$userlogger" 2>"$work/userlogger.err" &
user_pid=$!

deadline=$((SECONDS + 45))
until grep -qs 'X-YNX2-REQUEST: LOG' "$work"/records/*.head; do
  if [ $SECONDS -ge $deadline ]; then
    echo "run-agent: no LOG request within 45 s; the agent log says:" >&2
    cat "$sys/var/log/VelmoMacAgent/agent.log" >&2 || true
    exit 1
  fi
  sleep 0.2
done
sleep 1 # let the last reply reach the daemon before it is stopped

echo
# The first lines of a text, and a line saying what was left out and where
# the whole is.
show_head() { # FILE LINES WHERE
  local total
  total=$(tr -d '\r' <"$1" | wc -l)
  # sed reads the whole text: head would end the pipe early, and with
  # pipefail the writer's broken pipe would end the script.
  tr -d '\r' <"$1" | sed -n "1,${2}s/^/            | /p"
  if [ "$total" -gt "$2" ]; then
    echo "            | ... $((total - $2)) more line(s); the whole is $3"
  fi
}
if [ -n "$keep" ]; then where_kept="in $work/"; else where_kept="kept with --keep DIR, in DIR/run/"; fi

echo "The manager server received (seconds after the first request, request type, body size):"
first=""
for head in "$work"/records/*.head; do
  body=${head%.head}.body
  type=$(sed -n 's/^X-YNX2-REQUEST: *//p' "$head" | tr -d '\r')
  ms=$(sed -n 's/^time: *//p' "$head" | tr -d '\r')
  [ -z "$first" ] && first=$ms
  printf '  +%5.1f s  %-12s %7d bytes\n' "$(awk "BEGIN{print ($ms-$first)/1000}")" "$type" "$(stat -c %s "$body")"
  if [ -s "$body" ]; then
    show_head "$body" 4 "${where_kept}${body#"$work/"}"
  fi
done
os_name=$(sed -n 's/^X-YNX2-AGENTOSNAME: *//p' "$(ls "$work"/records/*.head | head -n 1)" | tr -d '\r')
asset_head=$(grep -l 'X-YNX2-REQUEST: ASSET' "$work"/records/*.head | head -n 1 || true)
if [ -n "$asset_head" ]; then
  echo
  echo "This machine's inventory in the asset document (one line per record; applications counted):"
  # Each record element holds one element per field: print them side by side.
  tr -d '\r' <"${asset_head%.head}.body" | awk '
    /^\t<ynx2_asset_[a-z_]*>$/ { tag = $0; gsub(/[\t<>]/, "", tag); sub(/^ynx2_asset_/, "", tag); line = ""; next }
    /^\t<\/ynx2_asset_/ {
      if (tag == "applications") apps++; else if (tag != "logs" && tag != "fonts" && tag != "plists") print "  " tag ":" line
      tag = ""; next }
    tag != "" && /^\t\t</ {
      field = $0; sub(/^\t\t</, "", field)
      if (field ~ /\/>$/) { sub(/\/>$/, "", field); line = line " " field "=\"\"" }
      else { value = field; sub(/>.*/, "", field); sub(/^[^>]*>/, "", value); sub(/<\/[^<]*$/, "", value); line = line " " field "=\"" value "\"" }
    }
    END { print "  applications: " apps + 0 " records (installed packages, desktop applications, bundles)" }'
fi
echo
echo "Operating system the daemon sent (X-YNX2-AGENTOSNAME): \"$os_name\""
echo
echo "The daemon's log (its start-up, send and launch lines; the whole is ${where_kept}root/var/log/VelmoMacAgent/agent.log):"
grep -E '\[(Agent|SendTimer)\]|Launch' "$sys/var/log/VelmoMacAgent/agent.log" | sed 's/^/  /' || true
echo
echo "The per-user logger's log:"
if [ -s "$home/.VelmoMacAgent/agent.log" ]; then
  show_head "$home/.VelmoMacAgent/agent.log" 20 "${where_kept}root/Users/$user/.VelmoMacAgent/agent.log"
else
  echo "  (empty)"
fi
echo
echo "Operation logs left in the spool directory: $(find "$spool" -type f -name '*.log' | wc -l)" \
  "(the daemon deletes each file the server accepted)"
saved=$conf/com.velmo.ynx2.Kavdel.plist
if [ -f "$saved" ]; then
  echo "Device control saved by Kavdel64 (${saved#"$work/"}):"
  grep -A3 -E '<key>(cd|harddisk-external)</key>' "$saved" | tr -d '\t' | tr '\n' ' ' | sed 's/^/  /'; echo
else
  echo "Device control: off (Kavdel64 saved no document)"
fi
echo
if [ -n "$keep" ]; then
  echo "Kept in $work: root/ (the system root: the agent's conf/, logs and spool), records/ (each request" \
    "the server received, as <n>.head and <n>.body), server.out, daemon.err, userlogger.err"
else
  echo "The run's files are removed now; scripts/run-agent.sh --keep DIR keeps them."
fi
