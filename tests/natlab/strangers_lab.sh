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
wine_base=${QV_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/quillvane/wine}
source "$(dirname "${BASH_SOURCE[0]}")/lab.sh"
lab_namespaces=("$H" "$S")
trap lab_end EXIT
trap 'exit 1' INT TERM HUP

fail() { echo "strangers lab: $*"; exit 1; }

mkdir -p "$(dirname "$wine_base")"
exec 4>"$wine_base-strangers-lab.lock"
flock 4
lab_wine_prepare "strangers lab" "$wine_run" "$wine_base-strangers-lab-host" "$wine_base-strangers-lab-strangers" \
  || exit 1
export DISPLAY=":${QV_XVFB_DISPLAY:-87}"

for ns in "$H" "$S"; do
  ip netns add "$ns" || fail "cannot add namespace $ns"
  ip -n "$ns" link set lo up
done
# Wine sends from a socket bound to an address through that address's
# interface, with the interface's own address: each stranger's address gets
# an interface of its own. Each answers ARP only for its own address, so that
# the host's packets to an address come in on its interface.
ip -n "$H" link add br0 type bridge || fail "cannot add the bridge"
ip -n "$H" addr add 10.99.0.1/24 dev br0
ip -n "$H" link set br0 up
ip netns exec "$S" sysctl -qw net.ipv4.conf.all.arp_ignore=1 net.ipv4.conf.all.arp_announce=2 \
  net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
sources=()
for i in $(seq 1 8); do
  ip -n "$S" link add "s$i" type veth peer name "h$i" netns "$H" || fail "cannot link the namespaces"
  ip -n "$H" link set "h$i" master br0 up
  ip -n "$S" addr add "10.99.0.$((10 + i))/24" dev "s$i"
  ip -n "$S" link set "s$i" up
  sources+=("10.99.0.$((10 + i))")
done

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
