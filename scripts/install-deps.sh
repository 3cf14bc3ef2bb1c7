#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/deps/*.txt that are missing,
# or those of the lists given as arguments (scripts/deps/fuzz/ holds lists
# that only their own script installs).
# One file per area of the tree, so adding a dependency touches only its own list.
#
# Usage: scripts/install-deps.sh [LIST.txt ...]
#   Without lists: every scripts/deps/*.txt. As a user it runs apt-get
#   through sudo. scripts/deps/dev/profile.txt adds the profilers.
#   --help   this text
# Exit status: 0 all is installed, else apt-get's; 2 a list that is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for a in "$@"; do
  case "$a" in
    --help|-h) sed -n '/^# Usage:/,/^# Exit status/p' "$0" | sed -e 's/^# \{0,1\}//' -e '$d'; exit 0 ;;
    -*) echo "install-deps: unknown option $a (see --help)" >&2; exit 2 ;;
  esac
  [ -f "$a" ] || { echo "install-deps: no package list $a (see --help)" >&2; exit 2; }
done
lists=("$@")
[ ${#lists[@]} -eq 0 ] && lists=("$here"/deps/*.txt)
mapfile -t wanted < <(cat "${lists[@]}" | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
