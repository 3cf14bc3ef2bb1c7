#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan and UBSan) and runs each for a
# given time, keeping the new inputs it finds in a work folder, then prints
# each target's runs and coverage.
#
# Usage: scripts/fuzz.sh [-t seconds] [-j parallel] [-m] [target...]
#   -t  seconds per target (default 60)
#   -j  targets run side by side (default 1)
#   -m  no fuzzing: merge each work corpus into the committed corpus, adding
#       only inputs that reach new coverage
#   target: a program name (mirn-fuzz-json) or its last word (json); default all
# BUILD_DIR (default build-fuzz) and FUZZ_WORK (default $BUILD_DIR/fuzz-work)
# may be set. Crashes land in $FUZZ_WORK/<target>/ as crash-* files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=60
parallel=1
merge=0
while getopts "t:j:m" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    m) merge=1 ;;
    *) sed -n '2,15p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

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
cmake --build "$build" --target "${names[@]}"

run_one() {
  local name=$1 program=$2 corpus=$3 dir="$work/$1"
  mkdir -p "$dir/corpus" "$corpus"
  if [ $merge -eq 1 ]; then
    # Edges without hit counts, and short inputs, keep the committed corpus small.
    "$program" -merge=1 -use_counters=0 -max_len=512 "$corpus" "$dir/corpus" >"$dir/merge.log" 2>&1
    return
  fi
  # New inputs go into the work corpus only; the committed one is read.
  "$program" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/" "$dir/corpus" "$corpus" >"$dir/fuzz.log" 2>&1 || true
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
for name in "${names[@]}"; do
  dir="$work/$name"
  if [ $merge -eq 1 ]; then
    echo "$name: $(grep -E 'MERGE-OUTER: [0-9]+ new files' "$dir/merge.log" | tail -1 || echo 'merge failed')"
    continue
  fi
  runs=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$dir/fuzz.log" | grep -oE '[0-9]+$' || echo '?')
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$dir/fuzz.log" | tail -1 || echo 'cov: ?')
  crashes=$(find "$dir" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  echo "$name: runs $runs, $cov, findings $crashes (log $dir/fuzz.log)"
  [ "$crashes" -eq 0 ] || status=1
done
exit $status
