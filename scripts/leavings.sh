#!/usr/bin/env bash
# leavings.sh [--since FILE]: what of the tests' is in /tmp, /dev/shm and /run: every entry whose
# name begins with "corrana", and everything under it, and what a program the tests run leaves
# there when run carelessly (systemd-analyze verify run by root: the system manager's
# /run/systemd/systemd-units-load), one path a line, sorted. test.sh lists them before its run
# and, with --since, after it: what is there that was not before is named, and the run fails.
# A name that carries the id of a process that still runs ("corrana-test-<id>-...",
# "corrana-fuzz-<id>-...", "corrana-live-<id>-...", "corrana-run-<id>-...") is that process's,
# in use by another run on the same machine: not listed.
usage="usage: leavings.sh [--since FILE]
Lists what of the tests' is in /tmp, /dev/shm and /run (names that begin with corrana, and
everything under them), one path a line. With --since FILE, an earlier listing, names on standard
error each path that was not in it, and ends with status 1 when there is one."
since=
case "${1:-}" in
  "") ;;
  -h | --help) echo "$usage"; exit 0 ;;
  --since)
    [ $# -eq 2 ] || { echo "leavings.sh: --since needs one FILE" >&2; echo "$usage" >&2; exit 2; }
    since=$2
    [ -r "$since" ] || { echo "leavings.sh: cannot read $since" >&2; exit 2; } ;;
  *) echo "leavings.sh: unknown argument $1" >&2; echo "$usage" >&2; exit 2 ;;
esac

# Whether the entry's name carries the id of a process that runs now.
running() {
  local name=${1##*/}
  [[ $name =~ ^corrana-[a-z]+-([0-9]+)- ]] && [ -d "/proc/${BASH_REMATCH[1]}" ]
}

# The paths, unsorted.
list() {
  local folder entry
  for folder in /tmp /dev/shm /run; do
    for entry in "$folder"/corrana*; do
      [ -e "$entry" ] || [ -L "$entry" ] || continue
      running "$entry" && continue
      # What another run removes while it is read is not there.
      find "$entry" 2>/dev/null
    done
  done
  [ ! -e /run/systemd/systemd-units-load ] || echo /run/systemd/systemd-units-load
}

if [ -z "$since" ]; then
  list | LC_ALL=C sort
  exit 0
fi
left=$(LC_ALL=C comm -13 <(LC_ALL=C sort "$since") <(list | LC_ALL=C sort))
[ -z "$left" ] && exit 0
sed 's/^/left behind: /' <<<"$left" >&2
exit 1
