# Debian 12 booted with its own systemd as init in a container, for tests
# of what systemd runs. Sourced by the system test and by
# scripts/run-installed.sh; needs root, debootstrap and systemd-nspawn
# (scripts/deps/system.txt).
#
#   ct_make BASE PKG...   the container tree, made once (debootstrap from the
#                         mirror apt uses) and grown by the packages it lacks
#   ct_fresh BASE RUN     RUN/root: a fresh copy of the tree for one run (an
#                         overlay on it, so the base stays as it was)
#   ct_boot RUN           boots it and waits until systemd says it runs
#   ct_poweroff RUN       powers it off and waits for the container's end
#   ct_cleanup RUN        ends the container, its cgroups and mounts, and
#                         removes RUN; safe on every path, twice included
#   C CMD...              runs CMD in the booted container as root, with
#                         the words of CT_ENV in its environment
#   CU USER CMD...        runs CMD as USER with USER's runtime folder
#
# The tree gets the account "tuser" and no network of its own
# (--private-network): every peer a test needs runs inside, on loopback.

CT_PACKAGES_BASE="systemd,systemd-sysv,dbus,libpam-systemd,dbus-user-session"
CT_LEADER="" CT_NSPID="" CT_CG=""
# NAME=VALUE words every command run by C gets besides its fixed ones.
CT_ENV=()

ct_log() { [ -n "${CT_QUIET:-}" ] || echo "container: $*" >&2; }

# Runs a long step with its output in LOG and, every 10 s while it runs, a
# line with its time and the step's last line (debootstrap's "I: Retrieving
# ...", apt's "Unpacking ..."); the step's status.
ct_with_progress() { # LOG CMD...
  local log=$1; shift
  "$@" >"$log" 2>&1 &
  local pid=$! started=$SECONDS
  while ! ct_ended_within_10s "$pid"; do
    ct_log "  ... $((SECONDS - started)) s: $(tail -n 1 "$log" 2>/dev/null | cut -c1-100)"
  done
  wait "$pid"
}
ct_ended_within_10s() { # PID: true once it ended, false after 10 s
  local i
  for i in $(seq 100); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

# The mirror the host's apt uses (deb822 or one-line sources).
ct_mirror() {
  local m
  m=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null)
  [ -n "$m" ] || m=$(awk '$1 == "deb" && $0 !~ /security/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null)
  echo "${m:-http://deb.debian.org/debian}"
}

# Runs CMD in the (not booted) tree with /proc and /dev for apt's sake.
ct_chroot() { # BASE CMD...
  local base=$1 rc=0; shift
  mount -t proc proc "$base/proc"
  mount --rbind /dev "$base/dev"
  mount --make-rslave "$base/dev"
  cp -L /etc/resolv.conf "$base/etc/resolv.conf" 2>/dev/null || true
  chroot "$base" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@" || rc=$?
  umount -R "$base/dev" 2>/dev/null || umount -l "$base/dev"
  umount "$base/proc" 2>/dev/null || umount -l "$base/proc"
  return $rc
}

ct_make() { # BASE PKG...
  local base=$1; shift
  mkdir -p "$(dirname "$base")"
  # One maker at a time per tree; a run that comes second finds it made.
  exec 8>"$base.lock"
  flock 8
  ct_make_locked "$base" "$@"
  local rc=$?
  flock -u 8
  exec 8>&-
  return $rc
}

ct_make_locked() { # BASE PKG...
  local base=$1; shift
  if [ ! -f "$base/.complete" ]; then
    rm -rf "$base" "$base.partial"
    local mirror
    mirror=$(ct_mirror)
    ct_log "making the container tree $base (debootstrap from $mirror, about a minute)"
    if ! ct_with_progress "$base.debootstrap.log" debootstrap --variant=minbase --include="$CT_PACKAGES_BASE" \
        bookworm "$base.partial" "$mirror"; then
      echo "container: debootstrap failed, see $base.debootstrap.log" >&2
      return 1
    fi
    echo container >"$base.partial/etc/hostname"
    printf '127.0.0.1\tlocalhost container\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$base.partial/etc/hosts"
    chroot "$base.partial" useradd -m -s /bin/bash tuser
    chroot "$base.partial" systemctl mask apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer \
      systemd-timesyncd.service >/dev/null 2>&1 || true
    # A clean journal per boot keeps the copy small; the console shows nothing.
    mkdir -p "$base.partial/etc/systemd/journald.conf.d"
    printf '[Journal]\nStorage=volatile\nForwardToConsole=no\n' >"$base.partial/etc/systemd/journald.conf.d/test.conf"
    : >"$base.partial/.complete"
    mv -T "$base.partial" "$base"
  fi
  local missing=() p
  for p in "$@"; do
    chroot "$base" dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  ct_log "adding to the container tree: ${missing[*]}"
  rm -f "$base/.complete"
  if ! ct_with_progress "$base.apt.log" ct_chroot "$base" sh -c \
      "apt-get update -qq && apt-get install -y -q --no-install-recommends $(printf '%q ' "${missing[@]}")"; then
    echo "container: installing ${missing[*]} into the tree failed, see $base.apt.log" >&2
    return 1
  fi
  ct_chroot "$base" apt-get clean >/dev/null 2>&1 || true
  : >"$base/.complete"
}

ct_fresh() { # BASE RUN
  local base=$1 run=$2
  mkdir -p "$run/upper" "$run/work" "$run/root"
  if ! mount -t overlay overlay -o "lowerdir=$base,upperdir=$run/upper,workdir=$run/work" "$run/root" 2>/dev/null; then
    # No overlay here: a whole copy does the same, slower.
    rmdir "$run/root"
    cp -a "$base" "$run/root"
  fi
}

# The cgroup hierarchies nspawn must be placed in: systemd's named one and
# the unified one of a mixed setup, or the one tree of a unified machine.
ct_hierarchies() {
  if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
    echo /sys/fs/cgroup
    return
  fi
  local h
  for h in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified; do [ -d "$h" ] && echo "$h"; done
}

ct_boot() { # RUN
  local run=$1 _ h
  CT_CG=qeltest.$$.$RANDOM
  # Its own cgroup, else nspawn leaves its payload at the host tree's top.
  for h in $(ct_hierarchies); do mkdir -p "$h/$CT_CG"; done
  echo "$CT_CG" >"$run/cgroup"
  (
    for h in $(ct_hierarchies); do echo $BASHPID >"$h/$CT_CG/cgroup.procs"; done
    exec systemd-nspawn -q -D "$run/root" --boot --register=no --keep-unit --private-network \
      --console=read-only --machine="qeltest$$"
  ) >>"$run/nspawn.log" 2>&1 </dev/null &
  CT_NSPID=$!
  echo "$CT_NSPID" >"$run/nspawn.pid"
  CT_LEADER=""
  for _ in $(seq 400); do
    CT_LEADER=$(cat /proc/$CT_NSPID/task/*/children 2>/dev/null | tr ' ' '\n' | grep -m1 .)
    [ -n "$CT_LEADER" ] && [ "$(cat /proc/$CT_LEADER/comm 2>/dev/null)" = systemd ] && break
    CT_LEADER=""
    kill -0 "$CT_NSPID" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$CT_LEADER" ] && echo "$CT_LEADER" >"$run/leader.pid"
  if [ -z "$CT_LEADER" ]; then
    echo "container: systemd did not start; nspawn said:" >&2
    tail -n 20 "$run/nspawn.log" >&2
    return 1
  fi
  local state=""
  for _ in $(seq 300); do
    state=$(C timeout 30 systemctl is-system-running --wait 2>/dev/null) && break
    [ -n "$state" ] && break
    sleep 0.1
  done
  [ "$state" = running ] && return 0
  echo "container: the system is $state after boot; failed units:" >&2
  C systemctl --failed --no-legend >&2 || true
  return 0
}

C() { nsenter -t "$CT_LEADER" -a -r -w env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb LANG=C.UTF-8 SYSTEMD_PAGER= \
  "${CT_ENV[@]}" "$@"; }
CU() { # USER CMD...
  local user=$1; shift
  C runuser -u "$user" -- env XDG_RUNTIME_DIR="/run/user/$(C id -u "$user")" "$@"
}

ct_poweroff() { # RUN
  local _
  [ -n "$CT_NSPID" ] || return 0
  C systemctl poweroff >/dev/null 2>&1 || true
  for _ in $(seq 600); do kill -0 "$CT_NSPID" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$CT_NSPID" 2>/dev/null; then
    echo "container: did not power off in 30 s; ending it" >&2
    ct_end_pid "$CT_NSPID"
  fi
  wait "$CT_NSPID" 2>/dev/null || true
  CT_NSPID="" CT_LEADER=""
  ct_drop_cgroups "$1"
}

# SIGTERM, up to 10 s to end, then SIGKILL.
ct_end_pid() { # PID
  local _
  kill -TERM "$1" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
}

ct_drop_cgroups() { # RUN
  local cg h
  cg=$(cat "$1/cgroup" 2>/dev/null) || return 0
  [ -n "$cg" ] || return 0
  for h in $(ct_hierarchies); do
    [ -d "$h/$cg" ] && find "$h/$cg" -depth -type d -exec rmdir {} \; 2>/dev/null
  done
  rm -f "$1/cgroup"
  rmdir /run/systemd/nspawn/propagate /run/systemd/nspawn/locks /run/systemd/nspawn 2>/dev/null || true
}

ct_cleanup() { # RUN
  local run=$1 pid _
  [ -n "$run" ] && [ -d "$run" ] || return 0
  pid=$(cat "$run/nspawn.pid" 2>/dev/null || true)
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    ct_end_pid "$pid"
    wait "$pid" 2>/dev/null || true
  fi
  # Without nspawn the container's init may live on: ending it ends every
  # process of its namespace. Whatever is left in the run's cgroup is the
  # container's too.
  pid=$(cat "$run/leader.pid" 2>/dev/null || true)
  if [ -n "$pid" ] && [ "$(cat /proc/$pid/comm 2>/dev/null)" = systemd ] &&
     grep -qs "$(cat "$run/cgroup" 2>/dev/null)" /proc/$pid/cgroup; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  local cg h left
  cg=$(cat "$run/cgroup" 2>/dev/null || true)
  if [ -n "$cg" ]; then
    for _ in $(seq 50); do
      left=""
      for h in $(ct_hierarchies); do
        [ -d "$h/$cg" ] && left+=$(find "$h/$cg" -name cgroup.procs -exec cat {} + 2>/dev/null)
      done
      [ -z "$left" ] && break
      kill -KILL $left 2>/dev/null || true
      sleep 0.1
    done
  fi
  ct_drop_cgroups "$run"
  if mountpoint -q "$run/root" 2>/dev/null; then
    umount "$run/root" 2>/dev/null || umount -l "$run/root"
  fi
  rm -rf --one-file-system "$run"
}
