# Shared by the packages' preinst: both halves run under systemd, and a
# machine without it would be left with programs nothing starts.
if [ ! -d /run/systemd/system ] || ! command -v systemctl >/dev/null 2>&1; then
  echo "$PKG: this package needs systemd as the running init system (no /run/systemd/system);" >&2
  echo "$PKG: nothing was installed." >&2
  exit 1
fi
