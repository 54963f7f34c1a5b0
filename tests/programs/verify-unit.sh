#!/usr/bin/env bash
# verify-unit.sh UNIT: systemd-analyze verify UNIT on a /run of its own, with verify's status and
# words. Run by root, verify loads the unit as the system's manager would, and that manager's
# timestamp file /run/systemd/systemd-units-load stays behind (or is touched, where systemd runs
# the machine); in a mount namespace of its own with a tmpfs on /run, none of it reaches the
# machine. Status 77 when no such namespace can be had.
usage="usage: verify-unit.sh UNIT
Runs systemd-analyze verify UNIT on a /run of its own (status 77: no mount namespace for it)."
case "${1:-}" in
  -h | --help) echo "$usage"; exit 0 ;;
  "" | -*) echo "$usage" >&2; exit 2 ;;
esac
unshare --mount --propagation private true 2>/dev/null || {
  echo "verify-unit.sh: no mount namespace of its own here, for a /run that verify may write" >&2
  exit 77
}
exec unshare --mount --propagation private sh -c \
  'mount -t tmpfs corrana-verify /run && exec systemd-analyze verify "$0"' "$1"
