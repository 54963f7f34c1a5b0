#!/bin/sh
# Replays each flood a live server and network make (floodTrace's answered, reset, stray and
# stray-reset kinds), followed by 20,000 ordinary connections, through roadBench --live-pools,
# beside the ordinary trace alone in the same run, and prints one line per trace: the ordinary
# transactions logged with their own status and size, the lines logged for flood entries, the
# segments lost, frames/s and its share of the ordinary trace's, and peak memory.
#
#   Monitor/libgrabber/bench/liveFloods.sh BENCH_DIR [ENTRIES] [CORES]
#
# BENCH_DIR holds floodTrace and roadBench (a Release tree's Monitor/libgrabber/bench); ENTRIES
# flood entries per trace (300000); CORES for taskset (2). The traces go to a scratch folder
# that is removed at the end.
set -eu

usageText="usage: liveFloods.sh BENCH_DIR [ENTRIES] [CORES]"
[ $# -ge 1 ] && [ "$1" = "--help" ] && { echo "$usageText"; exit 0; }
if [ $# -lt 1 ] || [ $# -gt 3 ] || [ "${1#-}" != "$1" ]; then
  echo "$usageText" >&2
  exit 2
fi
bench=$1
entries=${2:-300000}
cores=${3:-2}
for tool in floodTrace roadBench; do
  [ -x "$bench/$tool" ] || { echo "$0: $bench/$tool: not an executable" >&2; exit 1; }
done

scratch=$(mktemp -d /tmp/liveFloods-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

normalRate=
printf '%-12s %9s %18s %12s %10s %10s %8s %8s\n' trace frames "ordinary logged" "flood lines" \
  "lost segs" frames/s "/ normal" "peak MB"
for kind in normal answered reset stray stray-reset; do
  if [ "$kind" = normal ]; then
    "$bench/floodTrace" normal "$scratch/$kind.pcap" > /dev/null
  else
    "$bench/floodTrace" "$kind" "$scratch/$kind.pcap" "$entries" > /dev/null
  fi
  taskset -c "$cores" "$bench/roadBench" --list --live-pools "$scratch/$kind.pcap" \
    > "$scratch/$kind.out"
  rm -f "$scratch/$kind.pcap"
  # Ordinary connections come from 10.2.x.y and ask for /page/N: each must be logged once,
  # "200" and 12 body bytes. Everything from another client is a flood entry's line.
  awk -F'\t' -v kind="$kind" -v normalRate="$normalRate" '
    /^frames / { frames = $0; sub(/^frames +/, "", frames); sub(/ .*/, "", frames) }
    /^lost \(no memory\)/ { lost = $0; sub(/^lost \(no memory\) +/, "", lost); sub(/ .*/, "", lost) }
    /^frames\/s / { rate = $0; sub(/^frames\/s +/, "", rate) }
    /^peak memory / { peak = $0; sub(/^peak memory +/, "", peak); sub(/ .*/, "", peak) }
    NF == 7 && $1 ~ /^10\.2\./ && $5 == "200" && $7 == "12" && !($4 in seen) { seen[$4] = 1; good++ }
    NF == 7 && $1 ~ /^[0-9]/ && $1 !~ /^10\.2\./ { flood++ }
    END {
      share = normalRate > 0 ? sprintf("%.2f", rate / normalRate) : "-"
      printf "%-12s %9s %12d/20000 %12d %10s %10.0f %8s %8s\n", kind, frames, good, flood, lost,
             rate, share, peak
    }' "$scratch/$kind.out"
  if [ "$kind" = normal ]; then
    normalRate=$(awk '/^frames\/s / { print $2 }' "$scratch/$kind.out")
  fi
done
