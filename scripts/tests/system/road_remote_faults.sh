# Faults of the remote-access half on the installed road, as functions for
# installed_road.sh (sourced there; they use its helpers C, CU, check,
# wait_until and $root). Call road_remote_faults after the c checks (the
# console user "tuser" is logged in, the monitor and its tray run) and
# before the operator's road d.
#
# - The session monitor killed outright comes back in tuser's session within
#   ten seconds, once, with its tray: the service watches the monitor that
#   registered and touches the monitor's watch file when it ends.
# - Another local user ("mallory") takes the tray's log name /tmp/jox_tray.out
#   first: the tray, started again, says so once on standard error (tuser's
#   journal) and logs to a private file of tuser's beside it.
# - road_starter, while tuser is logged in: the elevation starter through
#   Debian's own pkexec and polkit ends with 1 and pkexec's status for every
#   refusal (no authentication agent, a rule that says no, a wrong password
#   typed at pkexec's own prompt, the prompt's input ended) and with the
#   program's own status once polkit allows it.
# - road_host_killed, after the operator's road d (its operator still logged
#   in): a second session whose host is killed outright takes its drop
#   window and the window's endpoint with it.

# (A process's name is cut to 15 characters: its command line names it.)
monitor_pid() { C pgrep -u tuser -f "Qel Ondurix/QelOndurixMonitor$" | head -n 1; }

road_remote_faults() {
  local old new uid
  uid=$(C id -u tuser)
  old=$(monitor_pid)
  check "f: a monitor runs before the kill" eval '[ -n "$old" ]'
  C kill -9 "$old"
  check "f: the killed monitor is back within 10 s" wait_until 100 \
    eval 'new=$(monitor_pid); [ -n "$new" ] && [ "$new" != "$old" ]'
  check "f: one monitor runs" eval '[ "$(C pgrep -c -u tuser -f "Qel Ondurix/QelOndurixMonitor$")" = 1 ]'
  check "f: the monitor is back with its tray" wait_until 150 eval 'C pgrep -u tuser -f QelOndurixTray >/dev/null'

  C id mallory >/dev/null 2>&1 || C useradd -m mallory
  # mallory's file takes the name at once (the monitor starts a tray again
  # within moments of its end), then the tray ends.
  C sh -c 'install -o mallory -g mallory -m 0644 /dev/null /tmp/.qeltest-squat && mv -f /tmp/.qeltest-squat /tmp/jox_tray.out'
  C pkill -u tuser -f QelOndurixTray
  check "f: the tray comes back with its log name squatted" wait_until 150 \
    eval 'C pgrep -u tuser -f QelOndurixTray >/dev/null'
  check "f: the tray says on standard error that its log name is held" wait_until 150 \
    eval "C journalctl -q --no-pager _UID=$uid -g 'the log file /tmp/jox_tray.out is held by someone else: logging to /tmp/jox_tray\\.([0-9]+|[0-9a-f]{16})\\.out' | grep -q ."
  check "f: the tray logs to a private file of its user's" \
    eval 'C find /tmp -maxdepth 1 -name "jox_tray.*.out" -user tuser -perm 0600 | grep -q .'
  check "f: mallory's file got nothing" eval '[ "$(C stat -c %s /tmp/jox_tray.out)" = 0 ]'
  C rm -f /tmp/jox_tray.out
}

# A second session of the operator's, its host (QelLightFast) then killed
# with -9: the drop window ("QelOndurix light_dialog") ends with it and
# removes its endpoint qellightfast_<pid>.ipc.
host_dialogs() { C pgrep -u tuser -f "QelOndurix light_dialog"; }
host_endpoints() { C find /home/tuser -name 'qellightfast_*.ipc' 2>/dev/null; }
road_host_killed_case() {
  local host dialogs
  echo "connect $computer password" >>"$t/operator.cmd"
  allow_consent || return 1
  wait_until 300 eval '[ "$(grep -c "\"event\":\"getcode\"" "$t/out/operator.out")" -ge 2 ]' ||
    { echo "      the computer did not ask for the code again"; return 1; }
  echo "code $computer 434343" >>"$t/operator.cmd"
  operator desk2 --port="$relay_port" --code=434343 --certs=/opt/qeltest/certs --root=/opt/qeltest/desk2 \
    --plugins=desktop:10
  wait_until 600 grep -qs '"event":"version","version":"4.4.0"' "$t/out/desk2.out" ||
    { echo "      the second desk did not reach the session host"; return 1; }
  wait_until 150 eval '[ -n "$(host_dialogs)" ] && [ -n "$(host_endpoints)" ]' ||
    { echo "      the session host showed no drop window with its endpoint"; return 1; }
  host=$(C pgrep -u tuser -x QelLightFast | head -n 1)
  [ -n "$host" ] || { echo "      no session host runs"; return 1; }
  dialogs=$(host_dialogs | tr '\n' ' ')
  say "    session host $host with drop window $dialogs, killed$(at)"
  C kill -9 "$host"
  wait_until 100 eval '[ -z "$(host_dialogs)" ]' || { echo "      the drop window runs on: $(host_dialogs | tr '\n' ' ')"; return 1; }
  wait_until 50 eval '[ -z "$(host_endpoints)" ]' || { echo "      endpoints left: $(host_endpoints | tr '\n' ' ')"; return 1; }
}
road_host_killed() {
  mkdir -p "$t/desk2"
  check "f: a killed session host takes its drop window and the window's endpoint with it" road_host_killed_case
  C systemctl stop qeltest-desk2 >/dev/null 2>&1
}

# The elevation starter through the real pkexec. polkitd reads its rules
# again when restarted; the rule file is the test's and goes afterwards.
starter="/Applications/Qel Ondurix/QelOndurixStarter"
starter_rules=/etc/polkit-1/rules.d/49-qeltest.rules
starter_rule() { # YES|NO|"": polkit's answer to tuser for the product's action ("" the defaults)
  if [ -n "$1" ]; then
    C sh -c "printf '%s\n' 'polkit.addRule(function(action, subject) {' \
      '  if (action.id == \"com.qelondurix.ondurix.run\" && subject.user == \"tuser\") return polkit.Result.$1;' \
      '});' >$starter_rules"
  else
    C rm -f "$starter_rules"
  fi
  C systemctl restart polkit
}
starter_run() { # ANSWER: the starter run as tuser, its status in $starter_rc and its words in
  # $starter_err; with an ANSWER it has a terminal, where pkexec asks for an
  # administrator's password and gets ANSWER ("EOF": the end of input)
  starter_rc=0
  if [ -n "$1" ]; then
    starter_err=$(CU tuser python3 /opt/qeltest/tty_answer.py "$1" "$starter" "/Applications/Qel Ondurix/QelOndurix" \
      no-such-word 2>&1) || starter_rc=$?
  else
    starter_err=$(CU tuser timeout 60 "$starter" "/Applications/Qel Ondurix/QelOndurix" no-such-word 2>&1 </dev/null) ||
      starter_rc=$?
  fi
}
road_starter_case() { # RULE ANSWER STATUS TEXT: the starter's status and a word of its message
  starter_rule "$1"
  starter_run "$2"
  [ "$starter_rc" = "$3" ] && grep -qF -- "$4" <<<"$starter_err" || {
    echo "      status $starter_rc (wanted $3), said: $(tr '\n' ' ' <<<"$starter_err" | cut -c1-300)"
    return 1
  }
}
road_starter() {
  check "c: the starter through pkexec without an agent: 1 with pkexec's 127" \
    road_starter_case "" "" 1 "pkexec ended with status 127"
  check "c: the starter through pkexec refused by polkit: 1 with pkexec's 127" \
    road_starter_case NO "" 1 "pkexec ended with status 127"
  check "c: the starter through pkexec with a wrong password: 1 with pkexec's 127" \
    road_starter_case "" not-the-password 1 "pkexec ended with status 127"
  check "c: the starter through pkexec, the prompt ended unanswered: 1 with pkexec's end" \
    road_starter_case "" EOF 1 "pkexec ended by signal"
  check "c: the starter through pkexec allowed by polkit: the program's own status" \
    road_starter_case YES "" 2 "no-such-word"
  starter_rule ""
}
