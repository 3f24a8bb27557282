#!/bin/bash
# The LAN discovery case of the NAT lab: two hosts with different codes on one
# switched segment, and a viewer whose default route leaves by another adapter
# (as with a VPN), so the limited broadcast 255.255.255.255 never reaches the
# segment and only the directed broadcast of its second adapter does.
#
#   segment 192.168.50.0/24 (namespace s, bridge br0):
#     host a 192.168.50.2, code Lab2345678, QUIC port 47001
#     host b 192.168.50.3, code Lab2345679, QUIC port 47002
#     viewer 192.168.50.9 on eth1; its eth0 (10.77.0.2/24, default route via
#     10.77.0.1) leads to namespace w, where nothing answers
#
# The hosts answer until the lab closes their input, then must end with 0.
# With QV_LAN_LAB_CRASH_PROBE set, host a crashes after its first answer: the
# lab must then fail (a proof that it sees a crash, never set otherwise).
#
#   lan_lab.sh <lan_peer>
set -u
peer=$1
probe=()
[ -n "${QV_LAN_LAB_CRASH_PROBE:-}" ] && probe=(--crash-after-answer)

if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
  echo "natlab: needs root and ip; skipped"
  exit 77
fi

pre="qvd$$"
S=${pre}s A=${pre}a B=${pre}b V=${pre}v W=${pre}w
dir=$(mktemp -d)
source "$(dirname "${BASH_SOURCE[0]}")/lab.sh"
lab_namespaces=("$A" "$B" "$V" "$W" "$S")
lab_clear_leftovers qvd
cleanup() {
  lab_end
  rm -rf "$dir"
}
trap cleanup EXIT
lab_exit_on_signals "natlab"
fail() { echo "natlab: $*"; exit 1; }
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

for ns in "$S" "$A" "$B" "$V" "$W"; do
  ip netns add "$ns" || fail "cannot add namespace $ns"
  ip -n "$ns" link set lo up
done
ip -n "$S" link add br0 type bridge
ip -n "$S" link set br0 up
attach() {  # <ns> <interface> <address> <port name in s>
  ip -n "$1" link add "$2" type veth peer name "$4" netns "$S"
  ip -n "$S" link set "$4" master br0 up
  ip -n "$1" addr add "$3"/24 brd + dev "$2"
  ip -n "$1" link set "$2" up
}
attach "$A" eth0 192.168.50.2 pa
attach "$B" eth0 192.168.50.3 pb
attach "$V" eth1 192.168.50.9 pv
ip -n "$V" link add eth0 type veth peer name eth0 netns "$W"
ip -n "$W" addr add 10.77.0.1/24 brd + dev eth0
ip -n "$W" link set eth0 up
ip -n "$V" addr add 10.77.0.2/24 brd + dev eth0
ip -n "$V" link set eth0 up
ip -n "$V" route add default via 10.77.0.1 dev eth0

lab_start "host a" "$dir/a.log" ip netns exec "$A" timeout 60 "$peer" host Lab2345678 47001 "${probe[@]}"
lab_start "host b" "$dir/b.log" ip netns exec "$B" timeout 60 "$peer" host Lab2345679 47002
for log in a b; do
  for _ in $(seq 100); do grep -q "监听 UDP" "$dir/$log.log" 2>/dev/null && break; sleep 0.05; done
  grep -q "监听 UDP 47601" "$dir/$log.log" || { cat "$dir/$log.log"; fail "host $log did not listen on 47601"; }
done

status=0
search() {  # <code> <expected>
  echo "--- viewer looks for $1, expects $2"
  in_ns "$V" timeout 20 "$peer" viewer "$1" "$2" || status=1
}
search Lab2345678 192.168.50.2:47001
search LaB2-345-679 none          # "B" is another code character than "b"
search Lab2-345-679 192.168.50.3:47002
search Lab234567a none
lab_peers_end || status=1
echo "--- host a"; cat "$dir/a.log"
echo "--- host b"; cat "$dir/b.log"
[ "$status" = 0 ] || fail "case lan-discovery failed"
echo "natlab: case lan-discovery passed"
