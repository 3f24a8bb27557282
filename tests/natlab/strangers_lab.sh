#!/bin/bash
# The strangers' lab: two network namespaces joined by veth pairs. In h the
# Windows test program runs both programs under Wine (the host listening on
# 10.99.0.1 and loopback); in s strangers_peer holds connections to the host
# from eight addresses, 10.99.0.11 to .18. The test case learns the host's
# port from QV_LAB_STRANGERS_PORT. Nothing is added to the machine's own
# network: both namespaces and the link live and die with this script. Each
# namespace gets its own Wine prefix (lab.sh).
#
#   strangers_lab.sh <wine-run> <strangers_peer.exe> <test.exe> <gtest filter>
set -u
wine_run=$1
peer=$2
test_program=$3
filter=$4

if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
  echo "strangers lab: needs root and ip; skipped"
  exit 77
fi

pre="qvs$$"
H=${pre}h S=${pre}s
source "$(dirname "${BASH_SOURCE[0]}")/lab.sh"
lab_namespaces=("$H" "$S")
trap lab_end EXIT
trap 'exit 1' INT TERM HUP

fail() { echo "strangers lab: $*"; exit 1; }

lab_strangers_setup "strangers lab" "$wine_run" 8 || exit 1

port=$(( 20000 + RANDOM % 20000 ))
ip netns exec "$S" env QV_WINEPREFIX="${wine_prefixes[1]}" timeout 280 "$wine_run" "$peer" 10.99.0.1 "$port" 240 2 \
  "${sources[@]}" >"/tmp/$pre-strangers.log" 2>&1 &
pids+=($!)

ip netns exec "$H" env QV_WINEPREFIX="${wine_prefixes[0]}" QV_LAB_STRANGERS_PORT="$port" timeout 400 "$wine_run" \
  "$test_program" --gtest_filter="$filter"
rc=$?
echo "--- strangers"; cat "/tmp/$pre-strangers.log"; rm -f "/tmp/$pre-strangers.log"
[ "$rc" = 0 ] || fail "the test program failed (rc $rc)"
echo "strangers lab: passed"
