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
