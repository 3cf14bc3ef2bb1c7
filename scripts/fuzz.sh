#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan and UBSan) and runs each for its
# whole time, keeping the new inputs it finds in a work folder, then prints a
# table of each target's runs, coverage and findings.
#
# Usage: scripts/fuzz.sh [-t seconds] [-j parallel] [-m] [-h|--help] [target...]
#   -t  seconds per target (default 60)
#   -j  targets run side by side (default 1)
#   -m  no fuzzing: merge each work corpus into the committed corpus, adding
#       only inputs that reach new coverage
#   -h, --help  this text
#   target: a program name (mirn-fuzz-json) or its last word (json); default all
# BUILD_DIR (default build-fuzz) and FUZZ_WORK (default $BUILD_DIR/fuzz-work)
# may be set. A target keeps fuzzing after a finding (a crash, leak, time-out,
# out-of-memory or slow unit); each finding's input is kept in
# $FUZZ_WORK/<target>/ as crash-*, leak-*, timeout-*, oom-* or slow-unit-*,
# and the table counts those of this run.
# Exit status: 0 when no target found anything, 1 when one did, 2 on a usage
# error.
set -euo pipefail
# The whole script is read before it runs: editing it during a long run
# leaves that run alone.
main() {
usage() { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; }

seconds=60
parallel=1
merge=0
# A unit that runs this long is a finding of its own; one that runs past the
# time-out is cut off and kept as a time-out.
slow_unit_s=5
timeout_s=20
args=()
for a in "$@"; do
  case $a in
    --help) usage; exit 0 ;;
    --*) echo "fuzz: unknown option $a (see --help)" >&2; usage >&2; exit 2 ;;
    *) args+=("$a") ;;
  esac
done
set -- ${args[@]+"${args[@]}"}
while getopts ":t:j:mh" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    m) merge=1 ;;
    h) usage; exit 0 ;;
    *) echo "fuzz: unknown option -${OPTARG:-?} (see --help)" >&2; usage >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
case "$seconds$parallel" in
  *[!0-9]*) echo "-t and -j take whole numbers" >&2; usage >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" "$root"/scripts/deps/fuzz/*.txt
"$root/scripts/install-deps.sh"

build=${BUILD_DIR:-"$root/build-fuzz"}
work=${FUZZ_WORK:-"$build/fuzz-work"}
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DQEL_FUZZ=ON -DQEL_BUILD_BENCHMARKS=OFF >/dev/null

names=() programs=() corpora=()
while read -r name program corpus; do
  [ -n "$name" ] || continue
  if [ $# -gt 0 ]; then
    wanted=0
    for w in "$@"; do [ "$w" = "$name" ] || [ "$w" = "${name##*-}" ] && wanted=1; done
    [ $wanted -eq 1 ] || continue
  fi
  names+=("$name") programs+=("$program") corpora+=("$corpus")
done <"$build/fuzz_targets.txt"
[ ${#names[@]} -gt 0 ] || { echo "no such fuzz target: $*" >&2; exit 2; }
mkdir -p "$work"
if ! cmake --build "$build" --target "${names[@]}" >"$work/build.log" 2>&1; then
  grep -E -B2 -A8 'error|FAILED' "$work/build.log" | head -60 >&2
  echo "build failed: $work/build.log" >&2
  exit 1
fi

run_one() {
  local name=$1 program=$2 corpus=$3 dir="$work/$1" tmp
  mkdir -p "$dir/corpus" "$corpus"
  # Workers that end without exit handlers leave their temporary folders:
  # each target gets a folder of its own (short, as sockets are made below
  # it), removed when it ends.
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/qel-fuzz-XXXXXX")
  run_target "$@" "$tmp" || true
  rm -rf "$tmp"
}

run_target() {
  local name=$1 program=$2 corpus=$3 tmp=$4 dir="$work/$1"
  export TMPDIR=$tmp
  if [ $merge -eq 1 ]; then
    # Edges without hit counts, and short inputs, keep the committed corpus small.
    "$program" -merge=1 -use_counters=0 -max_len=512 "$corpus" "$dir/corpus" >"$dir/merge.log" 2>&1
    return
  fi
  # Findings are counted from this run only: the work folder keeps those of
  # earlier runs.
  touch "$dir/.run-started"
  # Fork mode: a worker that crashes, leaks, times out or runs out of memory
  # is replaced and fuzzing goes on until the whole time has passed; each
  # worker keeps its finding's input under the artifact prefix. New inputs
  # go into the work corpus only; the committed one is read.
  "$program" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -timeout="$timeout_s" -report_slow_units="$slow_unit_s" -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" "$corpus" >"$dir/fuzz.log" 2>&1 || true
}

running=0
for i in "${!names[@]}"; do
  run_one "${names[$i]}" "${programs[$i]}" "${corpora[$i]}" &
  running=$((running + 1))
  if [ $running -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
if [ $merge -eq 1 ]; then
  for name in "${names[@]}"; do
    echo "$name: $(grep -E 'MERGE-OUTER: [0-9]+ new files' "$work/$name/merge.log" | tail -1 || echo 'merge failed')"
  done
  exit 0
fi

# The fork-mode parent reports "#<runs>: cov: <edges> ft: <features> ..." as
# it goes; its last such line holds the totals.
printf '%-36s %12s %8s %8s %9s  %s\n' target runs cov ft findings inputs
for name in "${names[@]}"; do
  dir="$work/$name"
  last=$(grep -E '^#[0-9]+: cov: [0-9]+ ft: [0-9]+' "$dir/fuzz.log" | tail -1 || true)
  runs=$(sed -nE 's/^#([0-9]+):.*/\1/p' <<<"$last")
  cov=$(sed -nE 's/.* cov: ([0-9]+) .*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+) .*/\1/p' <<<"$last")
  findings=$(find "$dir" -maxdepth 1 -type f -newer "$dir/.run-started" \( -name 'crash-*' -o -name 'leak-*' \
    -o -name 'timeout-*' -o -name 'oom-*' -o -name 'slow-unit-*' \) | wc -l)
  printf '%-36s %12s %8s %8s %9s  %s\n' "$name" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$findings" "$dir/"
  [ "$findings" -eq 0 ] || status=1
done
exit $status
}
main "$@"
