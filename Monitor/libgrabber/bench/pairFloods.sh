#!/bin/sh
# Replays floodTrace's pair floods through roadBench --net, the network statistics counting every
# frame by its address pair as the capture engine does: ENTRIES frames whose pairs were chosen to
# share one slot of a plainly hashed pair index (pairs), then 20,000 ordinary connections, beside
# the same number of random pairs (pairs-random) and the ordinary connections alone (normal), in
# one run. Prints one line per trace: the ordinary transactions logged with their own status and
# size, wall seconds, frames/s, the wall time against the random pairs' and peak memory.
#
#   Monitor/libgrabber/bench/pairFloods.sh BENCH_DIR [ENTRIES] [CORES]
#
# BENCH_DIR holds floodTrace and roadBench (a Release tree's Monitor/libgrabber/bench); ENTRIES
# flood frames per trace (100000); CORES for taskset (2). The traces go to a scratch folder that
# is removed at the end.
set -eu

usageText="usage: pairFloods.sh BENCH_DIR [ENTRIES] [CORES]"
[ $# -ge 1 ] && [ "$1" = "--help" ] && { echo "$usageText"; exit 0; }
if [ $# -lt 1 ] || [ $# -gt 3 ] || [ "${1#-}" != "$1" ]; then
  echo "$usageText" >&2
  exit 2
fi
bench=$1
entries=${2:-100000}
cores=${3:-2}
for tool in floodTrace roadBench; do
  [ -x "$bench/$tool" ] || { echo "$0: $bench/$tool: not an executable" >&2; exit 1; }
done

scratch=$(mktemp -d /tmp/pairFloods-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

randomWall=
printf '%-13s %9s %18s %9s %10s %9s %8s\n' trace frames "ordinary logged" "wall s" frames/s \
  "/ random" "peak MB"
for kind in normal pairs-random pairs; do
  if [ "$kind" = normal ]; then
    "$bench/floodTrace" normal "$scratch/$kind.pcap" > /dev/null
  else
    "$bench/floodTrace" "$kind" "$scratch/$kind.pcap" "$entries" > /dev/null
  fi
  taskset -c "$cores" "$bench/roadBench" --list --net "$scratch/$kind.pcap" > "$scratch/$kind.out"
  rm -f "$scratch/$kind.pcap"
  # Ordinary connections come from 10.2.x.y and ask for /page/N: each must be logged once,
  # "200" and 12 body bytes.
  awk -F'\t' -v kind="$kind" -v randomWall="$randomWall" '
    /^frames / { frames = $0; sub(/^frames +/, "", frames); sub(/ .*/, "", frames) }
    /^wall seconds / { wall = $0; sub(/^wall seconds +/, "", wall) }
    /^frames\/s / { rate = $0; sub(/^frames\/s +/, "", rate) }
    /^peak memory / { peak = $0; sub(/^peak memory +/, "", peak); sub(/ .*/, "", peak) }
    NF == 7 && $1 ~ /^10\.2\./ && $5 == "200" && $7 == "12" && !($4 in seen) { seen[$4] = 1; good++ }
    END {
      share = randomWall > 0 && kind != "normal" ? sprintf("%.2f", wall / randomWall) : "-"
      printf "%-13s %9s %12d/20000 %9s %10.0f %9s %8s\n", kind, frames, good, wall, rate, share,
             peak
    }' "$scratch/$kind.out"
  if [ "$kind" = pairs-random ]; then
    randomWall=$(awk '/^wall seconds / { print $3 }' "$scratch/$kind.out")
  fi
done
