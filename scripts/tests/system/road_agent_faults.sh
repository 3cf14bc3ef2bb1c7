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

agent_log=/var/log/VelmoMacAgent/agent.log

faults_log_count() { # TEXT: lines of the agent log holding TEXT (read in the container: a
  # small disk mounted there over the log folder is not seen from outside)
  local n; n=$(C grep -cF -- "$1" "$agent_log" 2>/dev/null); echo "${n:-0}"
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

road_agent_faults() {
  check "faults: an empty environment.conf is said once and the daemon runs on" faults_empty_environment
  check "faults: a squatted hand-off file is removed and the console user's login recorded" faults_squatted_handoff
}
