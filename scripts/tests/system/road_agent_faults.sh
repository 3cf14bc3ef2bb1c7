# The agent under faults an administrator or another local user causes, in
# the booted container of installed_road.sh. Sourced by it; `road_agent_faults`
# is called after "e: the daemon posts operation logs", while tuser is logged
# in, and before the power-off (f). It uses the road's helpers and values: C,
# CU, check, wait_until, login, $root, $t, $conf, $daemon.
#   - an empty environment.conf: the daemon's line names the file, in its log
#     and its journal, once, and the daemon keeps running; the file stays
#   - another user's hand-off file left before the login (faults_squat_handoff,
#     called before the road's first login): the daemon removed it and the
#     console user's login was recorded
#   - the spool, the log folder and both on a 64 KB file system that fills:
#     the inputs stay, a line says so in the journal; once freed, every record
#     reaches the manager once within a minute and the log is whole and goes on

agent_log=/var/log/VelmoMacAgent/agent.log
agent_spool=/var/spool/VelmoMacAgent

faults_log_count() { # TEXT: lines of the agent log holding TEXT
  local n; n=$(grep -cF -- "$1" "$root$agent_log" 2>/dev/null); echo "${n:-0}"
}
faults_daemon_pid() { C systemctl show -P MainPID "$daemon" 2>/dev/null; }

faults_empty_environment() {
  local saved rc=0
  saved=$(cat "$conf/environment.conf")
  faults_empty_environment_case || rc=$?
  # The server comes back whatever the case found.
  printf '%s\n' "$saved" >"$conf/environment.conf"
  C systemctl restart "$daemon"
  return $rc
}
faults_empty_environment_case() {
  local pid line
  : >"$conf/environment.conf"
  C systemctl restart "$daemon"
  line="[Settings] /usr/local/VelmoMacAgent/conf/environment.conf is empty; the agent runs without a server."
  wait_until 150 eval '[ "$(faults_log_count "$line")" -ge 1 ]' || { echo "      no line names the empty file"; return 1; }
  pid=$(faults_daemon_pid)
  sleep 6 # a crash loop would have restarted it by now
  [ "$(faults_daemon_pid)" = "$pid" ] && [ "$pid" != 0 ] || { echo "      the daemon did not keep running"; return 1; }
  C journalctl -q --no-pager -u "$daemon" | grep -qF "environment.conf is empty" ||
    { echo "      the journal does not have the line"; return 1; }
  [ "$(faults_log_count "$line")" -eq 1 ] || { echo "      the line was said more than once"; return 1; }
  [ ! -s "$conf/environment.conf" ] || { echo "      the administrator's file was rewritten"; return 1; }
}

# Before the console user's first login another local user leaves her own
# hand-off file in /tmp; the login must go through all the same.
faults_squat_handoff() {
  C id -u mallory >/dev/null 2>&1 || C useradd -m mallory
  C runuser -u mallory -- sh -c 'printf "name:mallory\ndir:/home/mallory\0" >/tmp/.VelmoMacLoginUser.xml'
}
faults_squatted_handoff() {
  [ "$(faults_log_count "/tmp/.VelmoMacLoginUser.xml belonged to uid $(C id -u mallory)")" -ge 1 ] ||
    { echo "      no line says the foreign file was removed"; return 1; }
  [ "$(faults_log_count "[Agent] Login tuser.")" -ge 1 ] || { echo "      the console user's login was not recorded"; return 1; }
}

# DIRS...: each on a small tmpfs of its own (64 KB free), with what it held.
faults_small_disk() {
  local d
  C systemctl stop "$daemon"
  for d in "$@"; do
    # 64 KB free beside what the folder holds already (an inventory alone
    # may be larger).
    C sh -c "rm -rf /var/tmp/faults-keep && cp -a $d /var/tmp/faults-keep &&
      mount -t tmpfs -o size=\$(( \$(du -sk $d | cut -f1) + 64 ))k,mode=0755 tmpfs $d &&
      cp -a /var/tmp/faults-keep/. $d/ && rm -rf /var/tmp/faults-keep" || return 1
  done
  C systemctl start "$daemon"
}
faults_big_disk() {
  local d
  C systemctl stop "$daemon"
  for d in "$@"; do
    C sh -c "rm -rf /var/tmp/faults-keep && cp -a $d /var/tmp/faults-keep && umount $d && cp -a /var/tmp/faults-keep/. $d/ && rm -rf /var/tmp/faults-keep"
  done
  C systemctl start "$daemon"
}
faults_fill() { local d; for d in "$@"; do C sh -c "cat /dev/zero >$d/filler 2>/dev/null; true"; done; }
faults_free() { local d; for d in "$@"; do C rm -f "$d/filler"; done; }

faults_posted() { cat "$t"/records/*.body 2>/dev/null | grep -o -- "$1<" | wc -l; }
faults_all_posted() { local p; for p in "${probes[@]}"; do [ "$(faults_posted "$p")" -ge 1 ] || return 1; done; }

# One case: the folders full while the user makes records, then freed.
faults_full() { # NAME DIRS...
  local name=$1 i p probe first_line since; shift
  faults_small_disk "$@" || { echo "      $name: the small file systems could not be made"; return 1; }
  wait_until 200 eval 'C systemctl is-active -q "$daemon"'
  first_line=$(head -n 1 "$root$agent_log")
  since=$(C date '+%Y-%m-%d %H:%M:%S')
  faults_fill "$@"
  probes=()
  for i in 1 2 3 4 5; do
    probe="/home/tuser/fault-$name-$i"
    CU tuser touch "$probe"
    probes+=("$probe")
    sleep 1
  done
  sleep 20 # passes of the send timer with the disk full
  if printf '%s\n' "$@" | grep -q spool; then
    C journalctl -q --no-pager --since "$since" -u "$daemon" | grep -q "cannot be written" ||
      { echo "      $name: the journal does not say the merge cannot write"; faults_free "$@"; faults_big_disk "$@"; return 1; }
  fi
  faults_free "$@"
  wait_until 600 faults_all_posted ||
    { echo "      $name: not every record reached the manager within a minute"; faults_big_disk "$@"; return 1; }
  for p in "${probes[@]}"; do
    [ "$(faults_posted "$p")" -eq 1 ] ||
      { echo "      $name: $p reached the manager more than once"; faults_big_disk "$@"; return 1; }
  done
  [ "$(head -n 1 "$root$agent_log")" = "$first_line" ] && [ -s "$root$agent_log" ] ||
    { echo "      $name: the agent log was emptied"; faults_big_disk "$@"; return 1; }
  wait_until 600 eval '[ "$(faults_log_count "[Agent] Sent size:")" -gt 0 ] && tail -n 1 "$root$agent_log" | grep -q "$(C date +%Y/%m/%d)"' ||
    { echo "      $name: the log does not go on"; faults_big_disk "$@"; return 1; }
  faults_big_disk "$@"
}

road_agent_faults() {
  check "faults: an empty environment.conf is said once and the daemon runs on" faults_empty_environment
  check "faults: a squatted hand-off file is removed and the console user's login recorded" faults_squatted_handoff
  check "faults: a full spool keeps the records and sends each once when freed" faults_full spool "$agent_spool"
  check "faults: a full log folder keeps the log whole and it goes on" faults_full log /var/log/VelmoMacAgent
  check "faults: both full, then freed: every record sent once, the log whole" faults_full both "$agent_spool" /var/log/VelmoMacAgent
}
