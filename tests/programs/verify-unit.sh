#!/usr/bin/env bash
# verify-unit.sh UNIT: systemd-analyze verify UNIT, with verify's status and words, leaving /run as
# it was. Run by root, verify loads the unit as the system's manager would, and that manager's
# timestamp file /run/systemd/systemd-units-load stays behind (or is touched, where systemd runs
# the machine). Where a mount namespace of its own can be had, verify runs there with a tmpfs on
# /run, so none of it reaches the machine; where not (a chroot whose / is a plain folder, which
# cannot be made private), what verify made in /run that was not there before is removed after it.
usage="usage: verify-unit.sh UNIT
Runs systemd-analyze verify UNIT and leaves /run as it was (a /run of its own where it can)."
case "${1:-}" in
  -h | --help) echo "$usage"; exit 0 ;;
  "" | -*) echo "$usage" >&2; exit 2 ;;
esac
if unshare --mount --propagation private true 2>/dev/null; then
  exec unshare --mount --propagation private sh -c \
    'mount -t tmpfs corrana-verify /run && exec systemd-analyze verify "$0"' "$1"
fi
made=()
for path in /run/systemd /run/systemd/systemd-units-load; do
  [ -e "$path" ] || made=("$path" "${made[@]}")
done
systemd-analyze verify "$1"
status=$?
# The file before its folder: made holds them deepest first.
for path in "${made[@]}"; do
  if [ -d "$path" ]; then rmdir "$path" 2>/dev/null; else rm -f "$path"; fi
done
exit $status
