#!/bin/bash
# The signalling server's strangers' lab: qv-signal-server in one network
# namespace (10.98.0.1), and in another, joined by a veth pair, strangers
# from <addresses> addresses (10.98.2.1 onwards, each its own source as the
# server counts them) at their fastest rate for <seconds> (signal_strangers:
# hand-shakes stopped half-way, connections that never say hello, over-long
# lines, code guessers, relay junk, a STUN flood), while a host and a viewer
# with the clients' own code (from 10.98.1.1) pair by a fresh code every 2 s
# and must each time within <pair limit> seconds (5 unless given). Prints the server's resident memory every
# 5 s and what the strangers did. The server is ended with SIGTERM and must
# end with 0, as must the strangers and the pairs. Nothing is added to the
# machine's own network: both namespaces live and die with this script.
#
#   signal_strangers_lab.sh <qv-signal-server> <signal_strangers> <addresses> <seconds> [<pair limit>]
set -u
server=$1
strangers=$2
addresses=$3
seconds=$4
pair_limit=${5:-5}

if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
  echo "signal strangers lab: needs root and ip; skipped"
  exit 77
fi

pre="qvq$$"
V=${pre}v C=${pre}c
source "$(dirname "${BASH_SOURCE[0]}")/lab.sh"
lab_namespaces=("$V" "$C")
lab_clear_leftovers qvq
dir=$(mktemp -d)
trap 'lab_end; rm -rf "$dir"' EXIT
lab_exit_on_signals "signal strangers lab"

fail() { echo "signal strangers lab: $*"; exit 1; }

for ns in "$V" "$C"; do
  ip netns add "$ns" || fail "cannot make the namespace $ns"
  ip -n "$ns" link set lo up
done
ip -n "$V" link add v0 type veth peer name c0 netns "$C" || fail "cannot make the link"
ip -n "$V" addr add 10.98.0.1/16 dev v0
ip -n "$V" link set v0 up
# The first address is the pair's (the kernel's choice for a socket bound to
# none), the strangers' come after it.
ip -n "$C" addr add 10.98.1.1/16 dev c0
sources=()
for i in $(seq 1 "$addresses"); do
  address="10.98.2.$i"
  ip -n "$C" addr add "$address/16" dev c0 || fail "cannot add $address"
  sources+=("$address")
done
ip -n "$C" link set c0 up

in_server() { ip netns exec "$V" "$@"; }
in_clients() { ip netns exec "$C" "$@"; }

pin=$(in_server "$server" --new-cert "$dir/cert" 2>"$dir/new-cert.log" | tail -1)
[ ${#pin} = 64 ] || fail "no pin from --new-cert: $(cat "$dir/new-cert.log")"
lab_start server "$dir/server.log" ip netns exec "$V" "$server" --cert "$dir/cert/server.pem" \
  --key "$dir/cert/server.key" --listen 10.98.0.1:47900 --stun 10.98.0.1:3478
for _ in $(seq 1 50); do
  grep -q "信令服务器已启动" "$dir/server.log" && break
  sleep 0.1
done
grep -q "信令服务器已启动" "$dir/server.log" || fail "the server did not start: $(cat "$dir/server.log")"
server_pid=$(lab_pid server)
resident_mb() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$server_pid/status" 2>/dev/null; }
echo "server resident before: $(resident_mb) MB"

lab_start strangers "$dir/strangers.log" ip netns exec "$C" timeout $((seconds + 60)) "$strangers" strangers \
  10.98.0.1 47900 3478 "$pin" "$seconds" "${sources[@]}"
sleep 3  # the strangers at full rate before the first pairing
lab_start pair "$dir/pair.log" ip netns exec "$C" timeout $((seconds + 60)) "$strangers" pair 10.98.0.1:47900 \
  "$pin" $((seconds - 5)) $((pair_limit * 1000))
most=0
elapsed=0
while qv_still_ours "$(lab_pid strangers)"; do
  sleep 5
  elapsed=$((elapsed + 5))
  now=$(resident_mb)
  [ -n "$now" ] || fail "the server ended: $(tail -5 "$dir/server.log")"
  most=$(awk -v a="$now" -v b="$most" 'BEGIN {print (a > b) ? a : b}')
  echo "  ${elapsed}s: server resident $now MB; $(tail -1 "$dir/pair.log"); $(tail -1 "$dir/strangers.log")"
done
pair_ok=1
lab_wait pair 30 || pair_ok=
strangers_ok=1
lab_wait strangers 30 || strangers_ok=
sleep 12  # past the hand-shake limit: what the strangers left is let go
after=$(resident_mb)
in_server kill -TERM "$server_pid"
server_ok=1
lab_wait server 30 || server_ok=
echo "--- pairs"; cat "$dir/pair.log"
echo "--- strangers"; tail -1 "$dir/strangers.log"
echo "--- the server's log: lines by kind"
sed 's/^[^ ]* //; s/[ ：=].*//' "$dir/server.log" | sort | uniq -c | sort -rn | head -20
echo "server resident: at most $most MB while the strangers ran, $after MB 12 s after"
[ -n "$pair_ok" ] || fail "a host and a viewer did not pair within $pair_limit s every time"
[ -n "$strangers_ok" ] || fail "the strangers did not end well"
[ -n "$server_ok" ] || fail "the server did not end with 0 on SIGTERM"
echo "signal strangers lab: passed ($addresses addresses for $seconds s)"
