#!/usr/bin/env bash
# Installs the build once into a prefix inside it and prints that prefix.
#
# Usage: scripts/install-tree.sh [options]
#   --build DIR    the build folder (default: BUILD_DIR, else build/)
#   --help         this text
# The prefix is DIR/installed, a link to one finished tree under
# DIR/installed.d/: `cmake --install` fills a fresh tree there and the link
# is swapped to it only once the install succeeded, so an interrupted install
# leaves the previous tree as it was. When none of the installed files of
# the build changed since (DIR/install-sources.txt), nothing is installed
# again. The tree before the current one stays until the next install, for
# programs still running from it.
#
# Exit status: 0 the prefix is printed, 1 the install failed, 2 a bad
# command line.
set -euo pipefail
# The trees hold programs that root runs: their modes are fixed here, not by
# whatever umask the caller had.
umask 022
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-"$here/build"}
usage() { sed -n '/^# Usage:/,/^# Exit status/p' "$0" | sed -e 's/^# \{0,1\}//' -e '$d'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --build) [ $# -ge 2 ] || { echo "install-tree: --build needs a folder (see --help)" >&2; exit 2; }
      build=$2; shift ;;
    --help|-h) usage; exit 0 ;;
    *) echo "install-tree: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
build=$(cd "$build" 2>/dev/null && pwd) || { echo "install-tree: no build folder $build" >&2; exit 1; }
sources=$build/install-sources.txt
[ -f "$sources" ] || { echo "install-tree: $build is not configured (no install-sources.txt)" >&2; exit 1; }

# What the tree is made of: every installed file's size and time.
identity() {
  { cat "$sources"; xargs -d '\n' stat -c '%n %s %y' <"$sources" 2>&1; } | sha256sum | cut -c1-16
}
id=$(identity)
link=$build/installed
trees=$build/installed.d
if [ -L "$link" ] && [ "$(readlink "$link")" = "installed.d/$id" ] && [ -f "$trees/$id/.complete" ]; then
  echo "$link"
  exit 0
fi
mkdir -p "$trees"
fresh=$(mktemp -d "$trees/.new-XXXXXX")
if ! cmake --install "$build" --prefix "$fresh" >"$fresh.log" 2>&1; then
  echo "install-tree: cmake --install failed:" >&2
  cat "$fresh.log" >&2
  rm -rf "$fresh" "$fresh.log"
  exit 1
fi
rm -f "$fresh.log"
: >"$fresh/.complete"
chmod 755 "$fresh"
previous=$(readlink "$link" 2>/dev/null || true)
rm -rf "${trees:?}/$id"
mv -T "$fresh" "$trees/$id"
ln -sfn "installed.d/$id" "$link.new"
mv -T "$link.new" "$link"
# Keep the current tree and the one before it.
for t in "$trees"/*; do
  case "installed.d/${t##*/}" in "installed.d/$id"|"$previous") ;; *) rm -rf "$t" ;; esac
done
echo "$link"
