#!/bin/bash
# The LAN lab's crash probe, as CI runs it: with QV_LAN_LAB_CRASH_PROBE set,
# host a aborts after its first answer, and the lab must fail on that, naming
# the crash. Passes when it does; fails when the lab passes with a crashed
# peer, or fails without naming the crash. Skipped (77) as the lab is.
#   lan_crash_probe.sh <lan_lab.sh> <lan_peer>
set -u
lab=$1 peer=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
rc=0
QV_LAN_LAB_CRASH_PROBE=1 "$lab" "$peer" >"$out" 2>&1 || rc=$?
sed 's/^/    | /' "$out"
case $rc in
  77) exit 77 ;;
  0) echo "crash probe: the lab passed with a crashed peer (host a)"; exit 1 ;;
esac
if ! grep -q '^\[crash\] host a ' "$out"; then
  echo "crash probe: the lab failed (status $rc) without naming host a's crash"
  exit 1
fi
echo "crash probe: the lab failed on host a's crash, as it must"
