#!/usr/bin/env bash
# skip-reasons.sh [BUILD]: after a ctest run in BUILD (default build), names each skipped test
# with the reason it gave (its GTEST_SKIP message), so that a summary's "(Skipped)" says why.
usage="usage: skip-reasons.sh [BUILD]
After a ctest run in BUILD (default build), names each skipped test with the reason it gave."
case "${1:-}" in
  -h | --help) echo "$usage"; exit 0 ;;
  -*) echo "skip-reasons.sh: unknown option $1" >&2; echo "$usage" >&2; exit 2 ;;
esac
[ $# -le 1 ] || { echo "skip-reasons.sh: one BUILD only" >&2; echo "$usage" >&2; exit 2; }
log=${1:-build}/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
awk '
  /: Skipped$/ { if ((getline reason) <= 0 || reason == "") reason = "(no reason given)"; next }
  /^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$/ {
    if (!shown++) print "Skipped tests, and why:"
    print "  " $4 ": " (reason == "" ? "(no reason given)" : reason)
    reason = ""
  }
' "$log"
