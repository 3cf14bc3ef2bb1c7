#!/usr/bin/env bash
# What Debian's hardening flags cost: the same benchmarks built twice in
# Release, with the flags (QEL_HARDENING=ON, as every build of the project)
# and without, run one after the other, each benchmark's time with the flags
# as a ratio of its time without them (1.00: no cost).
#
# Usage: scripts/bench-hardening.sh [options]
#   --build-root DIR   where the two Release builds live (default
#                      build-bench-hardening/ in the tree)
#   --min-time S       each benchmark's minimum run time in seconds
#                      (default 0.3)
#   --no-build         use the builds as they are
#   --help             this text
# Exit status: 0 measured, 1 a build or a benchmark failed, 2 a bad command
# line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
builds="$root/build-bench-hardening" min_time=0.3 build=1
usage() { sed -n '/^# Usage:/,/^# Exit status/p' "$0" | sed -e 's/^# \{0,1\}//' -e '$d'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --build-root|--min-time)
      [ $# -ge 2 ] || { echo "bench-hardening: $1 needs a value (see --help)" >&2; exit 2; }
      case "$1" in --build-root) builds=$2 ;; --min-time) min_time=$2 ;; esac
      shift ;;
    --no-build) build=0 ;;
    --help|-h) usage; exit 0 ;;
    *) echo "bench-hardening: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
# What the root daemons and the session host spend their time on: parsing
# what peers send (JSON, XML, packets, frames), checksums, and the screen's
# encoder and decoder; the agent's own common library.
benches=(qel_libs/mirn-rpt/mirn-bench-json_bench qel_libs/mirn-rpt/mirn-bench-xml_sax_bench
         qel_libs/mirn-rpt/mirn-bench-packet_bench qel_libs/mirn-rpt/mirn-bench-crc_32_bench
         qel_libs/mirn-rpt/mirn-bench-websocket_frame_bench desktop_plugin/kvsc/kvsc-bench-encoder_bench
         desktop_plugin/kvsc/kvsc-bench-decoder_bench agent/agent-common-bench)
if [ "$build" -eq 1 ]; then
  "$root/scripts/install-deps.sh"
  for flavour in hardened plain; do
    hardening=ON; [ "$flavour" = hardened ] || hardening=OFF
    echo "bench-hardening: building the $flavour Release build in $builds/$flavour"
    cmake -S "$root" -B "$builds/$flavour" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_HARDENING=$hardening >/dev/null
    cmake --build "$builds/$flavour" --target "${benches[@]##*/}"
  done
fi
for flavour in hardened plain; do
  for b in "${benches[@]}"; do
    [ -x "$builds/$flavour/$b" ] || { echo "bench-hardening: no $builds/$flavour/$b" >&2; exit 1; }
  done
done
out="$builds/results"
mkdir -p "$out"
# Taken in turns, hardened then plain, so a change of the machine's load
# falls on both alike.
for b in "${benches[@]}"; do
  name=${b##*/}
  for flavour in hardened plain; do
    echo "bench-hardening: $name ($flavour)" >&2
    "$builds/$flavour/$b" --benchmark_min_time="$min_time" --benchmark_format=json \
      --benchmark_out="$out/$name.$flavour.json" --benchmark_out_format=json >/dev/null
  done
done
/usr/bin/python3 - "$out" "${benches[@]##*/}" <<'PY'
import json, math, sys
out, names = sys.argv[1], sys.argv[2:]
def times(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    return {r["name"]: r["cpu_time"] for r in runs if r.get("run_type", "iteration") == "iteration"}
ratios = []
print("%-60s %8s" % ("benchmark", "ratio"))
for n in names:
    h, p = times(f"{out}/{n}.hardened.json"), times(f"{out}/{n}.plain.json")
    for k in h:
        if k in p and p[k] > 0:
            r = h[k] / p[k]
            ratios.append(r)
            print("%-60s %8.3f" % ((n + " " + k)[:60], r))
if ratios:
    g = math.exp(sum(math.log(r) for r in ratios) / len(ratios))
    print("%d benchmarks: geometric mean %.3f, lowest %.3f, highest %.3f (hardened / unhardened, CPU time)"
          % (len(ratios), g, min(ratios), max(ratios)))
PY
