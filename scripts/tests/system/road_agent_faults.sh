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
#   - small disks under the spool, the agent log's folder and both fill and
#     are freed again (road_agent_disks, called after the inventory's post):
#     records stored before and made while full are each sent once, the log
#     keeps what it had and gets the lines of the full time afterwards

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

# Small disks: the spool and the log folder each get a tmpfs of their own
# (their contents moved onto it, the daemon stopped meanwhile), which a
# filler file fills up to the last block. The root-side logger's records of
# files made under /opt/qeltest are the records followed: some stored while
# the manager cannot be reached, before the fill, and some made while full.
disk_spool=/var/spool/VelmoMacAgent disk_log=/var/log/VelmoMacAgent
disk_move() { # FROM TO: every entry of FROM moved into TO
  C sh -c "find '$1' -mindepth 1 -maxdepth 1 -exec mv -t '$2' {} +"
}
disk_small() { # mount a small disk under the spool and the log folder
  local dir used
  C systemctl stop "$daemon"
  for dir in $disk_spool $disk_log; do
    C mkdir -p "/run/disk-keep$dir"
    disk_move "$dir" "/run/disk-keep$dir"
    used=$(C du -sk "/run/disk-keep$dir" | cut -f1)
    C mount -t tmpfs -o "size=$((used + 1024))k,mode=755" qeldisk "$dir" || return 1
    disk_move "/run/disk-keep$dir" "$dir"
  done
  C systemctl start "$daemon"
  # The root-side logger, started again with the daemon, records files
  # again (a file made now is in its log) before the cases begin.
  local i
  for i in $(seq 60); do
    C sh -c 'rm -f /opt/qeltest/disk-probe; touch /opt/qeltest/disk-probe'
    sleep 1
    [ "$(faults_log_count "CREATEsrc:/opt/qeltest/disk-probe.")" -ge 1 ] && return 0
  done
  echo "      the root-side logger records no file after the daemon's start"
  return 1
}
disk_back() { # the folders on the container's own disk again, with what they hold
  local dir
  C systemctl stop "$daemon"
  for dir in $disk_spool $disk_log; do
    C rm -f "$dir/.filler"
    disk_move "$dir" "/run/disk-keep$dir"
    C umount "$dir"
    disk_move "/run/disk-keep$dir" "$dir"
  done
  C systemctl start "$daemon"
}
disk_fill() { C sh -c "dd if=/dev/zero of='$1/.filler' bs=4k 2>/dev/null; [ \"\$(df --output=avail -k '$1' | tail -n 1 | tr -d ' ')\" = 0 ]"; }
disk_marks() { # NAME: three new files, the logger's record of each expected
  local i
  for i in 1 2 3; do C touch "/opt/qeltest/$1-$i"; marks+=("$1-$i"); done
}
disk_sent() { # NAME: how many record bodies the manager got with NAME's record
  cat "$t"/records/*.body 2>/dev/null | grep -cF "<source_path>/opt/qeltest/$1</source_path>"
}
disk_all_sent() { local m; for m in "${marks[@]}"; do [ "$(disk_sent "$m")" -ge 1 ] || return 1; done; }
disk_stored() { # NAME: its record is in a stored file of the spool
  C grep -rlsF "/opt/qeltest/$1<" "$disk_spool" >/dev/null
}
disk_journal() { # SINCE TEXT: the daemon's journal has TEXT after SINCE (seconds)
  C journalctl -q --no-pager -u "$daemon" --since "@$1" | grep -qF -- "$2"
}
disk_torn_lines() { C grep -nvE '^[A-Z] [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} ' "$agent_log"; }
disk_torn() { # lines of the agent log that are not whole log lines
  local n; n=$(disk_torn_lines | grep -c .); echo "${n:-0}"
}
disk_case() { # NAME FOLDERS...: the case's folders fill, then are freed
  local name=$1 since size torn m n dir; shift
  marks=()
  since=$(C date +%s)
  size=$(C stat -c %s "$agent_log")
  torn=$(disk_torn)
  C systemctl stop qeltest-manager
  disk_marks "$name-before"
  wait_until 300 eval 'disk_stored "$name-before-3"' || {
    echo "      the records of before the fill were not stored; the spool holds:"
    C find "$disk_spool" -type f | sed 's/^/        /'
    C tail -n 5 "$agent_log" | sed 's/^/        /'
    return 1
  }
  for dir in "$@"; do disk_fill "$dir" || { echo "      $dir did not fill"; return 1; }; done
  disk_marks "$name-full"
  # Files enough that their lines fill the last block the log file has.
  C sh -c "for i in \$(seq 80); do : >/opt/qeltest/$name-pad-\$i; done"
  case " $* " in
    *" $disk_log "*)
      wait_until 300 disk_journal "$since" "agent.log cannot be written (No space left on device)" ||
        { echo "      the journal does not say the log cannot be written"; return 1; } ;;
    *)
      wait_until 300 eval '[ "$(faults_log_count "The records are kept for the next save (No space left on device).")" -ge 1 ]' ||
        { echo "      no line says the records are kept"; return 1; } ;;
  esac
  start_manager --port "$manager_port" || { echo "      the manager did not come back"; return 1; }
  sleep 12 # passes with the disk still full
  for dir in "$@"; do C rm -f "$dir/.filler"; done
  wait_until 900 disk_all_sent || { echo "      not every record reached the manager once the space was back"; return 1; }
  sleep 12 # passes that could send something again
  for m in "${marks[@]}"; do
    n=$(disk_sent "$m")
    [ "$n" -eq 1 ] || { echo "      the record of $m was sent $n times"; return 1; }
    n=$(faults_log_count "CREATEsrc:/opt/qeltest/$m.")
    [ "$n" -eq 1 ] || { echo "      the log has the record of $m $n times"; return 1; }
  done
  [ "$(C stat -c %s "$agent_log")" -gt "$size" ] || { echo "      the agent log lost what it had"; return 1; }
  [ "$(disk_torn)" -eq "$torn" ] || {
    echo "      the agent log has cut lines:"
    disk_torn_lines | tail -n +$((torn + 1)) | cut -c1-200 | sed 's/^/        /'
    return 1
  }
}
road_agent_disks() {
  check "disks: the spool and the log folder on small disks of their own" disk_small
  check "disks: a full spool loses no record and sends each once" disk_case spool $disk_spool
  check "disks: a full log folder keeps the log and its lines" disk_case log $disk_log
  check "disks: both full, then freed: every record sent once, the log whole" disk_case both $disk_spool $disk_log
  disk_back
}
