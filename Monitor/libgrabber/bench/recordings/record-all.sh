#!/bin/bash
# Records every scenario of record.sh into DIR (default pcaps/ beside this script), through /dev/shm.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
dir=$(realpath -m "${1:-$here/pcaps}"); mkdir -p "$dir"
for s in keepalive loss1 loss5 chunked cuts midstream idle; do
  "$here/record.sh" $s /dev/shm/rec-$s.pcap
  mv /dev/shm/rec-$s.pcap /dev/shm/rec-$s.pcap.nginx.log "$dir/"
done
ls -l "$dir"
