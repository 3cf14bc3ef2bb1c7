# The main jobs' private X server (Xvfb) and its authority: like a desktop
# login's server it takes only clients that hold its cookie, so no other
# local user reads what the job types or drives the windows on it. Sourced
# by scripts/run-session.sh and scripts/run-service.sh.

# x_authority FILE OWNER: writes a new authority file, 0600 and OWNER's (a
# uid: the session's user, as a login's ~/.Xauthority is), with one
# MIT-MAGIC-COOKIE-1 of 16 random bytes (mcookie) for this host's local
# connections. Its display number is left empty, which every client reads
# as "any display": the file exists before Xvfb (-displayfd) says which
# display it took.
x_authority() { # FILE OWNER
  local host hex
  host=$(uname -n)
  hex=$(printf %s "$host" | od -An -tx1 | tr -d ' \n')
  rm -f -- "$1"
  (
    umask 077
    printf '0100 %04x %s 0000  0012 4d49542d4d414749432d434f4f4b49452d31 0010 %s\n' \
      "${#host}" "$hex" "$(/usr/bin/mcookie)" | /usr/bin/xauth -q -f "$1" nmerge - 2>/dev/null
  ) && [ -s "$1" ] && chmod 0600 -- "$1" || return 1
  [ "$(stat -c %u -- "$1")" = "$2" ] || chown "$2:$2" -- "$1"
}

# start_x AUTHORITY OUT [XVFB-OPTIONS...]: starts Xvfb with that authority
# on the first free display; sets x_pid and x_display (":N"), or returns 1
# when the server named no display within 10 s (its output in OUT).
start_x() { # AUTHORITY OUT [OPTIONS...]
  local authority=$1 log=$2 number
  shift 2
  # The server reports its display on descriptor 9.
  /usr/bin/Xvfb -displayfd 9 -auth "$authority" -nolisten tcp "$@" 9>"$log.display" >"$log" 2>&1 </dev/null &
  x_pid=$!
  x_display=
  for _ in $(seq 100); do
    number=$(head -n 1 "$log.display" 2>/dev/null | tr -dc 0-9)
    [ -n "$number" ] && break
    kill -0 "$x_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$number" ] || return 1
  x_display=:$number
}

# x_stranger DISPLAY: another local user without the cookie (uid 65534 when
# this runs as root, else this user with an empty authority) tries to take
# the pointer with tools/xscene; prints "refused" when the server turned it
# away, else what happened.
x_stranger() { # DISPLAY
  local who=() out
  if [ "$(id -u)" -eq 0 ]; then who=(/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups --); fi
  # The script comes on standard input: the stranger need not reach this tree.
  out=$("${who[@]}" /usr/bin/env -i DISPLAY="$1" XAUTHORITY=/dev/null HOME=/nonexistent \
    /usr/bin/python3 - move 5 5 <"$here/tools/xscene/xscene.py" 2>&1) || true
  case "$out" in
    *'"event": "refused"'*) echo refused ;;
    *'"event": "moved"'*) echo "it moved the pointer to 5,5" ;;
    *) echo "it failed otherwise: $(printf %s "$out" | tail -n 1)" ;;
  esac
}
