#!/usr/bin/env bash
# The product as a user gets it: Debian 12 booted with its own systemd in a
# container, both packages of the build installed with apt, and then
#   a  the remote-access service runs under systemd and reaches the relay
#   b  kill -9 of the service: systemd starts it again, it reaches the relay
#      again
#   c  a graphical login of a user (a logind session through PAM with an
#      Xvfb display, a window manager and a tray host) gets its session
#      monitor as that user, which starts the tray; the elevation starter
#      through Debian's pkexec ends with 1 for each refusal
#   d  the operator's road: password, consent answered in the tray's
#      question, the session host started through the monitor as the user,
#      "send_start" "ok"; a second session's host killed takes its drop
#      window with it
#   e  the agent daemon runs, asks the manager for its settings, and the
#      user-side logger runs in the user's session; kill -9 of the daemon:
#      systemd starts it again; a full spool, log folder or both lose no
#      record and no log line
#   f  power-off and boot: both halves come back by themselves; a unit whose
#      program is missing fails its load with systemd's state in the
#      product's line
#   k  each kept-alive job (the service, the agent daemon, the user-side
#      logger) killed ten times, each time as soon as it is back, runs once
#      again; a stopped agent unit leaves no process; systemd rates each root
#      unit's sandbox at most 6.5
#   h  what an administrator decides stays so: a disabled or masked service
#      stays so across a reinstall and an upgrade to a higher version (whose
#      version the agent then reports, the edited Custom.ini kept),
#      policy-rc.d's 101 holds back every restart, a drop-in applies
#   g  removal with apt: no unit, process, socket or property list remains,
#      the drop-in stays; removal runs again without a failure (after the
#      uninstaller's unload, after an interrupted run); a mask set while
#      removed holds at the next install; removal with a server that never
#      answers is bounded; purge exits 0 and leaves nothing of the product
# The stand-in relay (tools/relay_sim) and manager (tools/manager_server) run
# inside the container, on its loopback. The container tree is made once per
# build folder (debootstrap from the mirror apt uses) and every run boots a
# fresh copy of it.
#
# Usage: installed_road.sh [options]     (as root)
#   --build DIR        the build folder with build/packages/*.deb (default
#                      BUILD_DIR, else build/)
#   --show             print what a user would see at each step: unit
#                      states, the relay's log, the monitor's and the
#                      daemon's log lines
#   --screenshot FILE  a PNG of the user's desktop with the tray, and beside
#                      it FILE-consent.png with the consent question
#   --keep DIR         copy the container's logs to DIR
#   --help             this text
# Exit status: 0 every check held, 1 a check failed, 2 a bad command line,
# 3 the container could not be made or booted, 77 not run as root.
set -uo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
build=${BUILD_DIR:-"$here/build"}
show=0 shot="" keep=""
usage() { sed -n '/^# Usage:/,/^# Exit status/p' "$0" | sed -e 's/^# \{0,1\}//' -e '$d'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --build|--screenshot|--keep)
      [ $# -ge 2 ] || { echo "installed-road: $1 needs a value (see --help)" >&2; exit 2; }
      case "$1" in --build) build=$2 ;; --screenshot) shot=$2 ;; --keep) keep=$2 ;; esac
      shift ;;
    --show) show=1 ;;
    --help|-h) usage; exit 0 ;;
    *) echo "installed-road: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
[ "$(id -u)" -eq 0 ] || { echo "installed-road: run as root (the container boots its own systemd)" >&2; exit 77; }
for tool in debootstrap systemd-nspawn nsenter; do
  command -v "$tool" >/dev/null || { echo "installed-road: no $tool (scripts/deps/system.txt)" >&2; exit 3; }
done
build=$(cd "$build" 2>/dev/null && pwd) || { echo "installed-road: no build folder" >&2; exit 3; }
debs=("$build"/packages/qel-ondurix_*.deb "$build"/packages/velmo-agent_*.deb)
for d in "${debs[@]}"; do
  [ -f "$d" ] || { echo "installed-road: no $d (cmake --build $build --target packages)" >&2; exit 3; }
done
tools=(tools/manager_server/manager_server tools/grid_store/grid_store tools/pam_login/pam_login
       tools/operator_sim/operator_sim)
for t in "${tools[@]}"; do
  [ -x "$build/$t" ] || { echo "installed-road: $build/$t is not built" >&2; exit 3; }
done

. "$here/scripts/tests/system/container.sh"
. "$here/scripts/tests/system/road_remote_faults.sh"
. "$here/scripts/tests/system/road_agent_faults.sh"
[ "$show" -eq 1 ] || CT_QUIET=1

# The tree is the build folder's own; it lies outside the build folder, so
# searches of the build never walk a whole system.
base=${QEL_CONTAINER_BASE:-/var/tmp/qel-system-test/$(printf '%s' "$build" | sha256sum | cut -c1-16)/base}

# What the tree needs: the packages' dependencies (apt installs the .deb
# without a network then), the libraries of the stand-ins, and the user's
# desktop (Xvfb, a window manager, a tray host, xdotool, ImageMagick's import)
# and Debian's polkit with pkexec for the elevation starter.
wanted=(python3 python3-cryptography xvfb xdotool trayer evilwm imagemagick procps psmisc polkitd pkexec)
for d in "${debs[@]}"; do
  mapfile -t -O "${#wanted[@]}" wanted < <(dpkg-deb -f "$d" Depends | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/ //g' | grep .)
done
for t in "${tools[@]}"; do
  mapfile -t -O "${#wanted[@]}" wanted < <(ldd "$build/$t" | awk '/=> \// {print $3}' | xargs -r realpath |
    xargs -r dpkg -S 2>/dev/null | cut -d: -f1 | sort -u)
done
mapfile -t wanted < <(printf '%s\n' "${wanted[@]}" | sort -u)
ct_make "$base" "${wanted[@]}" || exit 3

run=$(mktemp -d "${TMPDIR:-/tmp}/qel-installed-XXXXXX")
failures=()
finish() {
  if [ -n "$keep" ] && [ -d "$run/root" ]; then
    mkdir -p "$keep"
    cp "$run"/*.log "$keep/" 2>/dev/null
    cp -r "$run/root/opt/qeltest/out" "$run/root/opt/qeltest/records" "$keep/" 2>/dev/null
  fi
  ct_cleanup "$run"
}
trap finish EXIT
trap 'exit 1' INT TERM
ct_fresh "$base" "$run" || exit 3
root=$run/root

say() { [ "$show" -eq 0 ] || echo "$@"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f", b - a}'; }
road_start=""
at() { [ -z "$road_start" ] || printf ' (%s s)' "$(elapsed "$road_start" "$(date +%s.%N)")"; }
check() { # NAME CMD...: one check, its outcome printed with its time on the road
  local name=$1; shift
  if "$@"; then
    echo "ok    $name$(at)"
  else
    echo "FAIL  $name$(at)"
    failures+=("$name")
  fi
}
wait_until() { # TENTHS CMD...
  local n=$1 _; shift
  for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
  return 1
}

# The stand-ins and the packages, copied in.
t=$root/opt/qeltest
mkdir -p "$t/out" "$t/records"
cp "${debs[@]}" "$t/"
for tool in "${tools[@]}"; do cp "$build/$tool" "$t/"; done
cp -r "$here/tools/relay_sim" "$t/relay_sim"
cp "$here/scripts/tests/system/tty_answer.py" "$t/tty_answer.py"
chmod -R a+rX "$t"

# A thread sanitizer build reads the suppressions of the system libraries
# the tests use, in every process of the container: those of both service
# managers and those run from here.
if grep -qs '^SANITIZE:[A-Z]*=thread$' "$build/CMakeCache.txt"; then
  cp "$here/cmake/tsan.supp" "$t/tsan.supp"
  CT_ENV=(TSAN_OPTIONS=suppressions=/opt/qeltest/tsan.supp)
  for manager in system user; do
    mkdir -p "$root/etc/systemd/$manager.conf.d"
    printf '[Manager]\nDefaultEnvironment=%s\n' "${CT_ENV[0]}" >"$root/etc/systemd/$manager.conf.d/qeltest-sanitizer.conf"
  done
fi

# Where systemd does not run (the tree before it boots, as a chroot), a
# package says so and installs nothing.
nosd_rc=0
ct_chroot "$root" dpkg -i "/opt/qeltest/${debs[1]##*/}" >"$run/no-systemd.log" 2>&1 || nosd_rc=$?
check "without systemd the package says so, fails and installs nothing" eval \
  '[ "$nosd_rc" -ne 0 ] && grep -q "needs systemd" "$run/no-systemd.log" && [ ! -e "$root/usr/local/VelmoMacAgent/bin64" ] &&
   ! chroot "$root" dpkg-query -W -f="\${Status}" velmo-agent 2>/dev/null | grep -Eq " (installed|half-installed|unpacked|half-configured)\$"'
[ "$show" -eq 0 ] || grep 'needs systemd' "$run/no-systemd.log" | sed 's/^/    /'

started=$(date +%s.%N)
ct_boot "$run" || exit 3
booted=$(date +%s.%N)
say "booted Debian 12 with systemd in $(elapsed "$started" "$booted") s"

# The file system as it is before anything of the product: the purge must
# leave it so. Volatile and per-boot files and the tools' own are not the
# product's.
listing() {
  C find / -xdev \( -path /proc -o -path /sys -o -path /opt/qeltest -o -path /var/cache -o -path /var/lib/apt \
    -o -path /var/lib/dpkg -o -path /var/log/journal -o -path /var/lib/systemd \) -prune -o -print | sort
}
listing >"$run/listing-before"

# The peers: the relay with a session table, the manager with a fresh test CA.
mkdir -p "$t/certs" "$t/pki"
C /usr/bin/python3 /opt/qeltest/relay_sim/make_relay_certs.py /opt/qeltest/certs >/dev/null ||
  { echo "installed-road: the relay's certificates could not be made" >&2; exit 1; }
cat >"$t/scenario.json" <<SCENARIO
{"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
 "connection_data_files": {"key_cs": "/opt/qeltest/certs/v1.pem"},
 "inner_tls": {"cert": "/opt/qeltest/certs/v1.pem", "key": "/opt/qeltest/certs/v1.key"},
 "sessions": {"table": [{"code": "424242"}, {"code": "434343"}]},
 "jox": {"server": {"lists": {"cli_list": [{"co_id": "anna", "user": "anna", "fullname": "Anna A"}]}}}}
SCENARIO
C systemd-run -q --unit=qeltest-relay -p WorkingDirectory=/opt/qeltest /bin/sh -c \
  'sleep infinity | exec /usr/bin/python3 /opt/qeltest/relay_sim/relay_sim.py /opt/qeltest/scenario.json /opt/qeltest/out/relay.jsonl >/opt/qeltest/out/relay.out 2>&1'
wait_until 100 grep -qs '^PLAIN ' "$t/out/relay.out" ||
  { echo "installed-road: the relay did not come up" >&2; cat "$t/out/relay.out" >&2; exit 1; }
relay_port=$(sed -n 's/^PLAIN \([0-9]*\).*/\1/p' "$t/out/relay.out")
say "relay: 127.0.0.1:$relay_port inside the container"
C /opt/qeltest/manager_server make-pki /opt/qeltest/pki || exit 1
# The manager's settings: send every 10 s, and the daily inventory at this
# minute. A daily time fires in the window from its minute to five minutes
# later, within its hour, so the agent collects as soon as it has these
# settings; in an hour's last minute the time is the next hour's first.
# (The container's clock is the host's, in UTC.)
asset_clock=$(date -u +%s)
[ "$(date -u -d "@$asset_clock" +%M)" != 59 ] || asset_clock=$((asset_clock + 60))
asset_at=$(date -u -d "@$asset_clock" +%H%M)
cat >"$t/settings.xml" <<SETTINGS
<?xml version="1.0" encoding="UTF-8"?>
<ynx2 ver="1.0" type="setting">
<general><general_update_interval>300</general_update_interval><general_exe_update_flg>0</general_exe_update_flg><general_get_asset_flg>1</general_get_asset_flg><general_get_asset_type>1</general_get_asset_type><general_sending_interval>10</general_sending_interval><general_sending_capacity_limit>1000</general_sending_capacity_limit><general_get_operation_flg>1</general_get_operation_flg></general>
<operation><operation_file>1</operation_file><operation_actwin>1</operation_actwin><operation_application>1</operation_application><operation_system>1</operation_system><operation_print>1</operation_print><operation_agent>1</operation_agent><operation_web>1</operation_web><operation_clipboard>1</operation_clipboard></operation>
<device><device_flg>0</device_flg><device_fdd>0</device_fdd><device_cd_dvd>0</device_cd_dvd><device_other>0</device_other></device>
<asset><asset_type>3</asset_type><asset_date>0</asset_date><asset_week>0</asset_week><asset_time>$asset_at</asset_time></asset>
<update><update_type>2</update_type><update_date>0</update_date><update_week>2</update_week><update_time>0300</update_time></update>
</ynx2>
SETTINGS
start_manager() { # [--port N]: the manager, again on its port after a boot
  rm -f "$t/out/manager.port"
  C systemd-run -q --unit=qeltest-manager /opt/qeltest/manager_server --pki /opt/qeltest/pki "$@" \
    --port-file /opt/qeltest/out/manager.port --record-dir /opt/qeltest/records --settings /opt/qeltest/settings.xml
  wait_until 100 test -s "$t/out/manager.port"
}
start_manager || { echo "installed-road: the manager did not come up" >&2; exit 1; }
manager_port=$(cat "$t/out/manager.port")
say "manager: https://localhost:$manager_port/velmomacserver/ inside the container"

# The grid a grant leaves, and the agent's configuration an administrator
# puts in place before the installation (the package keeps it).
# The store tool writes only under a system root: it fills one, whose store
# then moves to its real place.
mkdir -p "$t/gridroot/etc/tevrin"
C env QEL_SYSTEM_ROOT=/opt/qeltest/gridroot /opt/qeltest/grid_store --id G1 --name "Grid One" --address "127.0.0.1:$relay_port" \
  --key-cs /opt/qeltest/certs/v1.pem --client anna --direct --password hunter2 \
  --option notify_show=true --option notify_allow_reject=true --option notify_timeout=60 \
  --option notify_reject_default=false \
  --set 'Qel Ondurix\enabled=true' --set 'Qel Ondurix\download_client=false' \
  --set-file "Qel Light\\peer_channel_ca=/opt/qeltest/certs/peer-ca.pem" --peer-dh >/dev/null ||
  { echo "installed-road: grid_store could not write the grid" >&2; exit 1; }
cp -a "$t/gridroot/etc/tevrin" "$root/etc/"
chmod -R a+rX "$t/certs"
conf=$root/usr/local/VelmoMacAgent/conf
mkdir -p "$conf"
xml='<?xml version="1.0" encoding="UTF-8"?>'
printf '%s\n<ynx2_system><server_address>localhost</server_address><port_number>%s</port_number></ynx2_system>\n' \
  "$xml" "$manager_port" >"$conf/environment.conf"
printf '%s\n<ynx2_system><computer_id>C-CT-0001</computer_id><agent_id>A-CT-0001</agent_id></ynx2_system>\n' \
  "$xml" >"$conf/system.conf"
printf '%s\n<ynx2><general_update_interval>2</general_update_interval><general_sending_interval>3600</general_sending_interval><general_sending_capacity_limit>1000</general_sending_capacity_limit><general_get_operation_flg>1</general_get_operation_flg></ynx2>\n' \
  "$xml" >"$conf/setting.conf"
printf '%s\n<ynx2><sendAsset>1</sendAsset><sendOprLog>1</sendOprLog><operationLogSaveTimer>5</operationLogSaveTimer></ynx2>\n' \
  "$xml" >"$conf/data.conf"
cp "$root/opt/qeltest/pki/ca.pem" "$conf/manager-ca.pem"

# Installation, as a user does it.
road_start=$(date +%s.%N)
in_container=()
for d in "${debs[@]}"; do in_container+=("/opt/qeltest/${d##*/}"); done
install_rc=0
C apt-get install -y -q --no-install-recommends "${in_container[@]}" >"$run/apt-install.log" 2>&1 || install_rc=$?
say "--- apt install:"; [ "$show" -eq 0 ] || grep -E '^(Setting up|Unpacking|E:)' "$run/apt-install.log" | sed 's/^/    /'
if [ "$install_rc" -ne 0 ] || ! grep -q 'Setting up velmo-agent' "$run/apt-install.log" ||
    ! grep -q 'Setting up qel-ondurix' "$run/apt-install.log"; then
  echo "FAIL  apt installs both packages; apt said:"
  tail -n 20 "$run/apt-install.log"
  exit 1
fi
echo "ok    apt installs both packages"

service=net.dravo.qelondurix.service.service
monitor=net.dravo.qelondurix.agent.service
daemon=com.velmo.VelmoMac.Agent64.service
logger=com.velmo.VelmoMac.plugin.OperationLogU.service
active() { [ "$(C systemctl is-active "$1" 2>/dev/null)" = active ]; }
main_pid() { C systemctl show -P MainPID "$1" 2>/dev/null; }
relay_calls() { local n; n=$(grep -c . "$t/out/relay.jsonl" 2>/dev/null); echo "${n:-0}"; }
# Only a process id: a 0 or an empty one would reach the caller's group.
kill9() { [[ "$1" =~ ^[1-9][0-9]*$ ]] && C sh -c "kill -9 $1"; }
units() { # what a user sees of the product's units
  [ "$show" -eq 1 ] || return 0
  echo "--- $1"
  C systemctl list-units --all --no-legend --plain 'net.dravo.*' 'com.velmo.*' 2>/dev/null | sed 's/^/    /'
}

# a
check "a: the service is enabled and runs" eval '[ "$(C systemctl is-enabled $service 2>/dev/null)" = enabled ] && wait_until 100 active $service'
check "a: the service reaches the relay" wait_until 150 eval '[ "$(relay_calls)" -gt 0 ]'
units "after the installation"
say "--- the relay's first lines:"; [ "$show" -eq 0 ] || head -n 3 "$t/out/relay.jsonl" 2>/dev/null | cut -c1-160 | sed 's/^/    /'

# b
before=$(main_pid $service)
calls=$(relay_calls)
kill9 "$before"
restarted() { # UNIT OLD: a main process other than OLD runs; its pid in $now
  now=$(main_pid "$1")
  [ "$now" != 0 ] && [ "$now" != "$2" ]
}
check "b: kill -9: systemd starts the service again" wait_until 100 restarted $service "$before"
check "b: the new service reaches the relay again" wait_until 150 eval '[ "$(relay_calls)" -gt "$calls" ]'
say "    service pid $before killed, systemd started pid ${now:-none}"

# An upgrade (the packages installed over themselves) restarts each
# service once, keeps the state and leaves one set of units.
unit_files() { C sh -c 'find /etc/systemd /usr/local/lib/systemd -name "net.dravo.*" -o -name "com.velmo.*" -o -name "com.kvsc_daemon*" 2>/dev/null | sort'; }
units_before=$(unit_files)
identity=$(cat "$root/etc/tevrin/Qel+Ondurix/uid" 2>/dev/null)
agent_id=$(cat "$conf/system.conf")
service_pid=$(main_pid $service) daemon_pid=$(main_pid $daemon)
reinstall_rc=0
C apt-get install -y -q --reinstall "${in_container[@]}" >"$run/apt-reinstall.log" 2>&1 || reinstall_rc=$?
check "upgrade: both services restarted" eval '[ "$reinstall_rc" -eq 0 ] && [ "$(main_pid $service)" != "$service_pid" ] && [ "$(main_pid $daemon)" != "$daemon_pid" ] && active $service && active $daemon'
check "upgrade: one set of units, the state kept" eval '[ "$(unit_files)" = "$units_before" ] && [ -n "$identity" ] &&
  [ "$(cat "$root/etc/tevrin/Qel+Ondurix/uid")" = "$identity" ] && [ "$(cat "$conf/system.conf")" = "$agent_id" ]'

# e (system side)
check "e: the agent daemon runs" wait_until 100 active $daemon
check "e: the daemon is enabled for every boot" eval '[ "$(C systemctl is-enabled $daemon 2>/dev/null)" = enabled ]'
# Killed here, the daemon's restart overlaps the login and the operator's
# road; what it posts later comes from the restarted one.
before=$(main_pid $daemon)
kill9 "$before"
check "e: kill -9: systemd starts the daemon again" wait_until 100 restarted $daemon "$before"
say "    daemon pid $before killed, systemd started pid ${now:-none}"

# c: a graphical login, as a display manager makes it (tools/pam_login): a
# PAM session of class user on seat0 with its X display, whose session
# script hands the display to the user's manager (as Debian's Xsession
# does) and runs a window manager and a tray host.
uid=$(C id -u tuser)
cat >"$t/session.sh" <<'SESSION'
#!/bin/sh
Xvfb :7 -screen 0 1280x800x24 -nolisten tcp >/tmp/xvfb.out 2>&1 &
for i in $(seq 100); do [ -S /tmp/.X11-unix/X7 ] && break; sleep 0.1; done
export DISPLAY=:7
systemctl --user import-environment DISPLAY XDG_SESSION_ID XDG_SESSION_TYPE
evilwm >/dev/null 2>&1 &
trayer --edge top --align right --widthtype request --height 24 --transparent false >/dev/null 2>&1 &
exec sleep infinity
SESSION
chmod 755 "$t/session.sh"
login() { C systemd-run -q --unit=qeltest-login /opt/qeltest/pam_login tuser :7 /opt/qeltest/session.sh; }
faults_squat_handoff
login
user_active() { [ "$(CU tuser systemctl --user is-active "$1" 2>/dev/null)" = active ]; }
check "c: logind has the user's graphical session" wait_until 100 eval '[ -n "$(C loginctl list-sessions --no-legend | grep tuser)" ]'
check "c: the session monitor runs as the user" wait_until 150 user_active $monitor
check "c: the monitor's process is the user's" eval '[ "$(C ps -o user= -C QelOndurixMonitor | sort -u)" = tuser ]'
check "c: the monitor starts the tray" wait_until 150 eval 'C pgrep -u tuser -f QelOndurixTray >/dev/null'

road_remote_faults
road_starter

# d: the operator's road. The operator (tools/operator_sim --control) logs
# in at the relay and connects with the computer's password; the local user
# answers the tray's consent question "Allow"; the operator sends the code,
# the service starts the session host through the monitor as the user, the
# operator's desk end joins the session and closes it, and the operator gets
# "send_start" "ok".
xdo() { CU tuser env DISPLAY=:7 xdotool "$@"; }
find_window() { CU tuser timeout 20 env DISPLAY=:7 xdotool search --sync --onlyvisible --name "$1" 2>/dev/null | head -n 1; }
operator() { # NAME ARGS...: a stand-in operator that reads its commands from NAME.cmd
  local name=$1; shift
  : >"$t/$name.cmd"
  C systemd-run -q --unit="qeltest-$name" /bin/sh -c \
    "tail -f /opt/qeltest/$name.cmd | exec /opt/qeltest/operator_sim $* >/opt/qeltest/out/$name.out 2>&1"
}
allow_consent() { # [PNG]: the tray's consent question answered "Allow", its picture in PNG
  local question
  question=$(find_window "Qel Ondurix remote desktop connection")
  [ -n "$question" ] || { echo "      no consent question showed"; return 1; }
  say "    the tray asks the local user (window $question)$(at)"
  sleep 0.5 # the question paints after it maps
  if [ -n "${1:-}" ]; then
    CU tuser env DISPLAY=:7 import -window root png:- >"$1" && say "screenshot of the consent question: $1"
  fi
  xdo windowfocus --sync "$question"
  xdo key --clearmodifiers shift+Tab space
  say "    the local user answered \"Allow\" (xdotool)$(at)"
}
road_d() {
  wait_until 600 grep -qs '"command": "get_list", "event": "jox-reply"' "$t/out/relay.jsonl" ||
    { echo "      the service did not read its client list at the relay"; return 1; }
  computer=$(cat "$root/etc/tevrin/Qel+Ondurix/uid" 2>/dev/null)
  say "    the service is computer $computer at the relay$(at)"
  mkdir -p "$t/operator" "$t/desk"
  printf 'global hunter2\n' >"$t/operator/passwords"
  chmod 600 "$t/operator/passwords"
  operator operator --control --port="$relay_port" --root=/opt/qeltest/operator --certs=/opt/qeltest/certs \
    --user=anna --password-file=/opt/qeltest/operator/passwords
  wait_until 300 grep -qs '"kind":"ok","command":"protocol"' "$t/out/operator.out" ||
    { echo "      the operator did not log in"; return 1; }
  echo "connect $computer password" >>"$t/operator.cmd"
  allow_consent "${shot:+${shot%.png}-consent.png}" || return 1
  wait_until 300 grep -qs '"event":"getcode"' "$t/out/operator.out" ||
    { echo "      the computer did not ask for the code"; return 1; }
  echo "code $computer 424242" >>"$t/operator.cmd"
  operator desk --port="$relay_port" --code=424242 --certs=/opt/qeltest/certs --root=/opt/qeltest/desk \
    --plugins=desktop:10,sysinfo:11
  wait_until 600 grep -qs '"event":"version","version":"4.4.0"' "$t/out/desk.out" ||
    { echo "      the desk did not reach the session host"; return 1; }
  host_user=$(C ps -o user= -C QelLightFast | sort -u)
  say "    the session host runs as: ${host_user:-nobody}$(at)"
  [ "$host_user" = tuser ] || { echo "      the session host does not run as the user"; return 1; }
  echo "close_connection" >>"$t/desk.cmd"
  wait_until 600 grep -qs "\"event\":\"send_start\",\"peer\":\"$computer\",\"result\":\"ok\"" "$t/out/operator.out" ||
    { echo "      the operator got no \"ok\" for the start"; return 1; }
}
check "d: the operator's road: consent in the tray, the session host as the user, send_start ok" road_d
road_host_killed
C systemctl stop qeltest-operator qeltest-desk >/dev/null 2>&1

check "e: the user-side logger runs in the user's session" wait_until 200 user_active $logger
check "e: the daemon asks the manager for its settings" wait_until 200 eval 'grep -qs "X-YNX2-REQUEST: SETTING" "$t"/records/*.head'
if [ "$show" -eq 1 ]; then
  echo "--- the user's units:"
  CU tuser systemctl --user list-units --no-legend --plain 'net.dravo.*' 'com.velmo.*' 2>/dev/null | sed 's/^/    /'
  echo "--- the agent log:"
  grep -F '[Agent]' "$root/var/log/VelmoMacAgent/agent.log" 2>/dev/null | tail -n 12 | sed 's/^/    /'
  echo "--- the monitor's log:"
  tail -n 8 "$root"/Library/QelRuntime/jox_monitor_"$uid".out 2>/dev/null | sed 's/^/    /'
fi
if [ -n "$shot" ]; then
  sleep 2 # the tray icon paints after it maps
  if CU tuser env DISPLAY=:7 import -window root png:- >"$shot"; then
    say "screenshot of the user's desktop: $shot"
  else
    echo "installed-road: no screenshot of the user's desktop" >&2
  fi
fi
if [ -n "${QEL_ROAD_HOLD:-}" ]; then
  echo "holding: nsenter -t $CT_LEADER -a ; touch $run/go to go on"
  while [ ! -e "$run/go" ]; do sleep 1; done
fi
posted() { grep -qsw "X-YNX2-REQUEST: $1" "$t"/records/*.head; }
check "e: the daemon posts operation logs" wait_until 600 posted LOG
road_agent_faults
check "e: the daemon posts the inventory at its time" wait_until 1200 posted ASSET
road_agent_disks
if [ "$show" -eq 1 ]; then
  echo "--- the manager received:"
  grep -h 'X-YNX2-REQUEST' "$t"/records/*.head 2>/dev/null | tr -d '\r' | sort | uniq -c | sed 's/^/    /'
fi
# The daemon's and the monitor's logs and the first boot's journal, before
# the power-off and the removal take them away.
cp "$root/var/log/VelmoMacAgent/agent.log" "$run/agent.log" 2>/dev/null
for f in "$root"/Library/QelRuntime/jox_monitor_*.out; do [ -f "$f" ] && cp "$f" "$run/$(basename "$f" .out).log"; done
C journalctl -q --no-pager >"$run/journal-first-boot.log" 2>/dev/null

# f
ct_poweroff "$run"
ct_boot "$run" || { failures+=("f: boot again"); }
check "f: after a boot the service runs again" wait_until 100 active $service
check "f: after a boot the agent daemon runs again" wait_until 100 active $daemon
units "after power-off and boot"

# A unit whose program is missing: its start fails, and the product's line
# says so with systemd's account of the unit (203: the program could not be
# run); with the program back, a load runs it again.
agent_program=$root/usr/local/VelmoMacAgent/bin64/VelmoMacAgent64
helper=/Applications/VelmoMacAgentUninstaller.app/Contents/Resources/HelperTool
mv "$agent_program" "$agent_program.away"
missing_rc=0
C "$helper" load >"$run/missing-program.log" 2>&1 || missing_rc=$?
mv "$agent_program.away" "$agent_program"
check "a missing program: the load fails with systemd's state in the product's line" eval \
  '[ "$missing_rc" -ne 0 ] && grep -q "^HelperTool: cannot load the agent daemon: .*ExecMainStatus=203" "$run/missing-program.log"'
[ "$show" -eq 0 ] || sed 's/^/    /' "$run/missing-program.log"
back_rc=0
C "$helper" load >>"$run/missing-program.log" 2>&1 || back_rc=$?
check "with its program back, a load runs the daemon again" eval '[ "$back_rc" -eq 0 ] && wait_until 100 active $daemon'

# k: kept alive, however often and however fast it ends: each job killed
# ten times, each time as soon as it is back, then running once and no unit
# failed.
kill_ten() { # UNIT [USER]: the unit's main process killed ten times
  local unit=$1 user=${2:-} i pid now
  for i in $(seq 10); do
    if [ -n "$user" ]; then pid=$(CU "$user" systemctl --user show -P MainPID "$unit"); else pid=$(main_pid "$unit"); fi
    [[ "$pid" =~ ^[1-9][0-9]*$ ]] || return 1
    C kill -9 "$pid"
    if [ -n "$user" ]; then
      wait_until 150 eval 'now=$(CU "$user" systemctl --user show -P MainPID "$unit"); [ "$now" != 0 ] && [ "$now" != "$pid" ]' || return 1
    else
      wait_until 150 restarted "$unit" "$pid" || return 1
    fi
  done
}
# The daemon speaks to its server once a user has logged in: the manager
# and the login of before the boot again.
start_manager --port "$manager_port" || echo "installed-road: the manager did not come up again" >&2
login
check "k: the user-side logger runs again in the new login" wait_until 200 user_active $logger
check "k: the user-side logger killed ten times comes back each time" kill_ten $logger tuser
failed_units() { C systemctl list-units --failed --no-legend --plain 'net.dravo.*' 'com.velmo.*' 'com.kvsc_daemon*'; }
check "k: the service killed ten times comes back each time" kill_ten $service
check "k: the agent daemon killed ten times comes back each time" kill_ten $daemon
runs_once() {
  [ "$(C pgrep -c -u root -f "^/Applications/Qel Ondurix/QelOndurix service$")" = 1 ] &&
    [ "$(C pgrep -c -f "^/usr/local/VelmoMacAgent/bin64/VelmoMacAgent64$")" = 1 ] &&
    [ "$(C pgrep -c -f "^/usr/local/VelmoMacAgent/bin64/VelmoMacOperationLogU64$")" = 1 ] && [ -z "$(failed_units)" ]
}
check "k: then each runs once and no unit of the product failed" eval \
  'wait_until 100 runs_once || { C pgrep -a -f "QelOndurix service|VelmoMacAgent64|VelmoMacOperationLogU64" >&2; failed_units >&2; false; }'
# Stopping the daemon's unit ends all it started (its root-side logger).
C systemctl stop $daemon
check "k: the agent's unit stopped: no process of the agent is left" eval '! C pgrep -a -u root -f "/usr/local/VelmoMacAgent/" >&2'
C systemctl start $daemon
# The sandbox of each root unit, as systemd rates it.
exposure() { C systemd-analyze security --no-pager "$1" 2>/dev/null | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'; }
# The restart helper's service is there once the session host installed it.
for unit in $service $daemon $(C systemctl list-units --all --plain --no-legend 'com.kvsc_daemon*.service' | awk '{print $1}'); do
  rating=$(exposure $unit)
  check "k: systemd-analyze security rates $unit ${rating:-?} (at most 6.5)" \
    awk -v r="${rating:-99}" 'BEGIN {exit !(r <= 6.5)}'
done

# h: what the administrator decides stays so.
apt_step() { # LOG WORDS...: one apt run, its exit status the check's
  local log=$1; shift
  C env DEBIAN_FRONTEND=noninteractive apt-get -y -q "$@" >"$run/$log" 2>&1 || { tail -n 20 "$run/$log" >&2; return 1; }
}
state_is() { [ "$(C systemctl is-enabled "$1" 2>/dev/null)" = "$2" ] && ! active "$1"; }
# A higher version of a package: the same contents, a new version, and the
# agent's version file written with it.
upgraded=("$t/qel-ondurix_1.0.1_amd64.deb" "$t/velmo-agent_1.0.1_amd64.deb")
for i in 0 1; do
  work=$(mktemp -d)
  dpkg-deb -R "${debs[$i]}" "$work"
  sed -i 's/^Version: .*/Version: 1.0.1/' "$work/DEBIAN/control"
  sed -i 's#<agent_version>[^<]*</agent_version>#<agent_version>1.0.1</agent_version>#' "$work/DEBIAN/postinst"
  dpkg-deb -b "$work" "${upgraded[$i]}" >/dev/null
  rm -rf "$work"
done
chmod a+r "${upgraded[@]}"
C systemctl disable --now $service $daemon >/dev/null 2>&1
check "h: disabled, then reinstalled: both stay disabled and stopped" eval \
  'apt_step apt-h-reinstall.log install --reinstall "${in_container[@]}" && state_is $service disabled && state_is $daemon disabled'
custom="$root/Applications/Qel Ondurix/Custom.ini"
printf '\n; the administrator'"'"'s own line\n' >>"$custom"
custom_sum=$(md5sum <"$custom")
check "h: upgraded to 1.0.1: both still disabled and stopped, Custom.ini as the administrator left it" eval \
  'apt_step apt-h-upgrade.log install /opt/qeltest/qel-ondurix_1.0.1_amd64.deb /opt/qeltest/velmo-agent_1.0.1_amd64.deb &&
   state_is $service disabled && state_is $daemon disabled && [ "$(md5sum <"$custom")" = "$custom_sum" ] &&
   [ "$(C dpkg-query -W -f="\${Version}" velmo-agent)" = 1.0.1 ]'
C systemctl enable --now $service $daemon >/dev/null 2>&1
reports() { grep -qsi "X-YNX2-AGENTVERSION: $1" "$t"/records/*.head; }
say "    version.conf after the upgrade: $(tr -d '\n' <"$conf/version.conf")"
check "h: the upgraded agent reports version 1.0.1 to its server" wait_until 600 reports 1.0.1
C systemctl mask --now $service >/dev/null 2>&1
check "h: masked, then reinstalled: the service stays masked and stopped" eval \
  'apt_step apt-h-masked.log install --reinstall /opt/qeltest/qel-ondurix_1.0.1_amd64.deb && state_is $service masked'
C systemctl unmask $service >/dev/null 2>&1
C systemctl start $service >/dev/null 2>&1
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
service_pid=$(main_pid $service) daemon_pid=$(main_pid $daemon)
check "h: policy-rc.d answers 101: a reinstall restarts nothing" eval \
  'apt_step apt-h-policy.log install --reinstall /opt/qeltest/qel-ondurix_1.0.1_amd64.deb /opt/qeltest/velmo-agent_1.0.1_amd64.deb &&
   [ "$service_pid" != 0 ] && [ "$(main_pid $service)" = "$service_pid" ] && [ "$(main_pid $daemon)" = "$daemon_pid" ]'
rm -f "$root/usr/sbin/policy-rc.d"
dropin=/etc/systemd/system/$daemon.d/override.conf
mkdir -p "$root/etc/systemd/system/$daemon.d"
printf '[Service]\nEnvironment=QELTEST_DROPIN=applied\n' >"$root$dropin"
C systemctl daemon-reload
C systemctl restart $daemon
check "h: the administrator's drop-in applies" eval \
  'C systemctl show -P Environment $daemon | grep -q QELTEST_DROPIN=applied && active $daemon'
units "after the administrator's steps"

# g: removal, as the uninstaller may already have begun it: the daemon
# unloaded, no server configured.
unload_rc=0
C "$helper" unload >"$run/uninstaller-unload.log" 2>&1 || unload_rc=$?
printf '%s\n<ynx2_system><server_address></server_address><port_number>443</port_number></ynx2_system>\n' \
  "$xml" >"$conf/environment.conf"
removal_start=$(date +%s.%N)
check "g: apt removes both packages (exit 0, no error for the daemon the uninstaller stopped)" eval \
  '[ "$unload_rc" -eq 0 ] && apt_step apt-remove.log remove velmo-agent qel-ondurix &&
   ! grep -Ei "cannot unload|error" "$run/apt-remove.log"'
no_server_s=$(elapsed "$removal_start" "$(date +%s.%N)")
leftover_units() { # the administrator's drop-in folder is not the product's
  C sh -c 'ls /etc/systemd/system /etc/systemd/user /etc/systemd/system/*.wants /etc/systemd/user/*.wants /usr/local/lib/systemd/system /usr/local/lib/systemd/user 2>/dev/null' |
    grep -E "^(net\.dravo|com\.velmo|com\.kvsc_daemon)" | grep -vx "$daemon.d"
}
check "g: no unit of the product remains" eval '! leftover_units'
left_processes() { C pgrep -a -f "Qel Ondurix|VelmoMac|QelOndurix"; }
left_lists() { find "$root"/Library/LaunchDaemons "$root"/Library/LaunchAgents -type f 2>/dev/null; }
check "g: no process of the product remains" eval '! left_processes >&2'
check "g: no property list remains" eval '[ -z "$(left_lists)" ] || { left_lists >&2; false; }'
check "g: no socket of the product remains" eval '! C sh -c "find /tmp /run /var/spool -type s 2>/dev/null | grep -Ei \"qel|velmo\""'
check "g: the administrator's drop-in stays" eval '[ -f "$root$dropin" ]'
check "g: the removal's scripts run again without a failure (an interrupted removal)" eval \
  'C /var/lib/dpkg/info/velmo-agent.postrm remove && C /var/lib/dpkg/info/qel-ondurix.postrm remove &&
   C /var/lib/dpkg/info/qel-ondurix.postrm no-such-action'
# A mask set while the package is removed holds at the next install.
C systemctl mask $service >/dev/null 2>&1
check "g: masked while removed, then installed: the service stays masked" eval \
  'apt_step apt-install-again.log install "${upgraded[@]/#$t//opt/qeltest}" && state_is $service masked && active $daemon'
C systemctl unmask $service >/dev/null 2>&1
# A server that takes the connection and never answers.
C systemd-run -q --unit=qeltest-silent /usr/bin/python3 -c '
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 4443)); s.listen(64); held = []
while True: held.append(s.accept())'
wait_until 50 C sh -c 'exec 3<>/dev/tcp/127.0.0.1/4443' 2>/dev/null
printf '%s\n<ynx2_system><server_address>localhost</server_address><port_number>4443</port_number></ynx2_system>\n' \
  "$xml" >"$conf/environment.conf"
removal_start=$(date +%s.%N)
check "g: removal with a server that never answers ends, and says the stored files were not sent" eval \
  'apt_step apt-remove-silent.log remove velmo-agent && grep -q "the stored files were not sent" "$run/apt-remove-silent.log"'
silent_s=$(elapsed "$removal_start" "$(date +%s.%N)")
check "g: ... within 30 s of the removal without a server (${no_server_s} s, now ${silent_s} s)" \
  awk -v a="$no_server_s" -v b="$silent_s" 'BEGIN {exit !(b - a <= 30)}'
C systemctl stop qeltest-silent >/dev/null 2>&1
rm -rf "$root/etc/systemd/system/$daemon.d"
check "g: purge exits 0 and dpkg lists neither package" eval \
  'apt_step apt-purge.log purge velmo-agent qel-ondurix && ! C dpkg -l velmo-agent qel-ondurix 2>/dev/null | grep -q "^[a-z][a-zA-Z] "'
check "g: purge removes the product's state" eval '[ ! -e "$root/etc/tevrin" ] && [ ! -e "$root/Library/QelRuntime" ] && [ ! -e "$root/usr/local/VelmoMacAgent" ]'
check "g: purge twice in a row is no failure" eval 'C dpkg --purge velmo-agent qel-ondurix >/dev/null 2>&1'
# What differs from before the installation: the logins' and the tools'
# own files are not the product's.
C userdel -r mallory >/dev/null 2>&1
listing >"$run/listing-after"
not_ours='^/(var/tmp/systemd-private-[^/]*|home/tuser/(\.Xauthority|\.cache|\.config|\.local)|var/log/(apt|dpkg\.log|alternatives\.log|lastlog|wtmp|btmp|private)|var/lib/(dbus|polkit-1|private|sudo)|etc/(ld\.so\.cache|machine-id)|usr/sbin/policy-rc\.d)(/|$)'
diff "$run/listing-before" "$run/listing-after" | sed -n 's/^[<>] //p' | grep -Ev "$not_ours" >"$run/listing-diff"
check "g: after the purge the file system is as before the installation" eval \
  '[ ! -s "$run/listing-diff" ] || { sed "s/^/      left: /" "$run/listing-diff" | head -n 40 >&2; false; }'
road_end=$(date +%s.%N)

echo "timing: boot $(elapsed "$started" "$booted") s, the road from apt install to the purge's check $(elapsed "$road_start" "$road_end") s"
C journalctl -q --no-pager >"$run/journal.log" 2>/dev/null
ct_poweroff "$run"
if [ ${#failures[@]} -gt 0 ]; then
  echo "installed-road: ${#failures[@]} check(s) failed: ${failures[*]}"
  exit 1
fi
echo "installed-road: every check held"
exit 0
