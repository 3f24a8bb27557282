#!/bin/bash
# The strangers' lab: two network namespaces joined by veth pairs. In h the
# Windows test program runs both programs under Wine (the host listening on
# 10.99.0.1 and loopback); in s strangers_peer holds 2 connections to the host
# from each of <addresses> addresses, re-opening each as soon as the host
# drops it: private addresses 10.99.0.11 onwards, or with <networks> above 0
# public-looking ones spread over that many /24 networks (lab.sh). The test
# case learns the host's port from QV_LAB_STRANGERS_PORT. Afterwards the lab
# checks that the strangers held exactly <held> connections at their most:
# every place their addresses and networks may take, and no more. Nothing is
# added to the machine's own network: both namespaces and the link live and die
# with this script. Each namespace gets its own Wine prefix (lab.sh).
#
#   strangers_lab.sh <wine-run> <strangers_peer.exe> <test.exe> <gtest filter> <addresses> <networks> <held>
set -u
wine_run=$1
peer=$2
test_program=$3
filter=$4
addresses=$5
networks=$6
held=$7

if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
  echo "strangers lab: needs root and ip; skipped"
  exit 77
fi

pre="qvs$$"
H=${pre}h S=${pre}s
source "$(dirname "${BASH_SOURCE[0]}")/lab.sh"
lab_namespaces=("$H" "$S")
lab_clear_leftovers qvs
trap lab_end EXIT
lab_exit_on_signals "strangers lab"

fail() { echo "strangers lab: $*"; exit 1; }

lab_strangers_setup "strangers lab" "$wine_run" "$addresses" "$networks" || exit 1

port=$(( 20000 + RANDOM % 20000 ))
log="/tmp/$pre-strangers.log"
# The strangers run longer than the test needs: the lab stops them afterwards
# (lab_stop) and they must end well then.
lab_start --wine strangers "$log" ip netns exec "$S" env QV_WINEPREFIX="${wine_prefixes[1]}" timeout 280 \
  "$wine_run" "$peer" 10.99.0.1 "$port" 240 2 "${sources[@]}"

ip netns exec "$H" env QV_WINEPREFIX="${wine_prefixes[0]}" QV_LAB_STRANGERS_PORT="$port" timeout 400 "$wine_run" \
  "$test_program" --gtest_filter="$filter"
rc=$?
strangers_ok=1
lab_peers_end || strangers_ok=
echo "--- strangers"; cat "$log"
most=$(tr -d '\r' <"$log" | sed -n 's/^strangers: .* \([0-9]*\) open$/\1/p' | sort -n | tail -1)
rm -f "$log"
[ "$rc" = 0 ] || fail "the test program failed (rc $rc)"
[ -n "$strangers_ok" ] || fail "the strangers did not end well"
[ "${most:-0}" = "$held" ] || fail "the strangers held ${most:-nothing} connections at their most, not $held"
echo "strangers lab: passed ($addresses addresses in $([ "$networks" -gt 0 ] && echo "$networks networks" ||
  echo "networks of their own") held $most connections)"
