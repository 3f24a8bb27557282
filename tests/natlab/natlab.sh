#!/bin/bash
# One NAT lab case: builds the lab network in fresh network namespaces, runs
# both sides through the real rendezvous, checks both outcomes, and removes
# everything on exit whatever happens. Nothing is added to the machine's own
# network: every namespace, link and rule lives and dies with this script.
#
#   public segment 203.0.113.0/24 (namespace p, bridge br0): the signalling
#   server on .1 with its relay on the same port and its STUN responder: the
#   test server (tests/signal-server/signal_server.py) or the project's own
#   (qv-signal-server, with a certificate its --new-cert makes for the case)
#   router a: wan 203.0.113.2, lan 192.168.1.1/24 (bridge br1) - host 192.168.1.2
#   router b: wan 203.0.113.3, lan 192.168.2.1/24              - viewer 192.168.2.2
#   same-lan: the viewer sits on router a's LAN as 192.168.1.3 instead.
#
# Routers translate with masquerade (which keeps source ports: a cone NAT) and
# drop every unsolicited packet arriving on their public side, as home routers
# do; without that a punch would fail for the wrong reason (a port-unreachable
# or reset answer instead of silence).
#
#   natlab.sh <natlab_peer> <signal_server.py | qv-signal-server> <case> [<wine-run>]
#
# With a fourth argument the peer is a Windows program, run under Wine through
# that runner, each side with its own prefix (lab.sh), whose server is
# stopped before the case (it may still sit in an earlier case's namespace)
# and after it.
set -u
driver=$1
server=$2
lab_case=$3
wine_run=${4:-}

if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null || ! command -v nft >/dev/null; then
  echo "natlab: needs root, ip and nft; skipped"
  exit 77
fi

pre="qvl$$"
P=${pre}p A=${pre}a B=${pre}b H=${pre}h V=${pre}v
dir=$(mktemp -d)
source "$(dirname "${BASH_SOURCE[0]}")/lab.sh"
lab_namespaces=("$H" "$V" "$A" "$B" "$P")
lab_clear_leftovers qvl

cleanup() {
  lab_end
  rm -rf "$dir"
}
trap cleanup EXIT
lab_exit_on_signals "natlab"

fail() { echo "natlab: $*"; exit 1; }

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# The peer's command line in its namespace: the program itself, or under Wine
# with the side's own prefix and the folder in Windows form.
peer_dir=$dir
if [ -n "$wine_run" ]; then
  wine_base=${QV_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/quillvane/wine}
  mkdir -p "$(dirname "$wine_base")"
  # One Wine case at a time per pair of prefixes.
  exec 4>"$wine_base-natlab.lock"
  flock 4
  lab_wine_prepare natlab "$wine_run" "$wine_base-natlab-host" "$wine_base-natlab-viewer" || exit 1
  export DISPLAY=":${QV_XVFB_DISPLAY:-87}"
  peer_dir="Z:$(sed 's|/|\\|g' <<<"$dir")"
fi
# Starts a side as a lab peer, its output to $dir/<role>.log.
start_peer() {  # <namespace> <role> <peer arguments...>
  local ns=$1 role=$2
  shift 2
  if [ -n "$wine_run" ]; then
    lab_start --wine "$role" "$dir/$role.log" ip netns exec "$ns" env QV_WINEPREFIX="$wine_base-natlab-$role" \
      timeout 120 "$wine_run" "$driver" --role "$role" "$@"
  else
    lab_start "$role" "$dir/$role.log" ip netns exec "$ns" timeout 120 "$driver" --role "$role" "$@"
  fi
}

lab_nat_network "$P" "$A" "$B" "$H" "$V" "$([ "$lab_case" = same-lan ] && echo same-lan)" ||
  fail "cannot build the lab network"
router_rules() { lab_router_rules "$@" || fail "nft rules for $1"; }

random_udp='oifname "wan" meta l4proto udp masquerade fully-random'
block_tcp='tcp dport 48220-48231 drop
    tcp sport 48220-48231 drop'
# Nothing passes between the two routers' public addresses: only the server
# (and so its relay) is reachable.
peers_apart='ip daddr 203.0.113.0/24 ip daddr != 203.0.113.1 drop
    ip saddr 203.0.113.0/24 ip saddr != 203.0.113.1 drop'
# Loss between the peers only: the server stays reachable.
lossy='meta l4proto udp ip saddr != 203.0.113.1 ip daddr != 203.0.113.1 numgen random mod 100 < 20 counter drop'

# What each side is told and must end with (the start of its OUTCOME line).
peer_flags=()
expect=udp
case "$lab_case" in
  same-lan | cone-cone)
    router_rules "$A" "" ""
    router_rules "$B" "" "" ;;
  random-udp-relay)
    # The host's router gives every flow its own port: the punch cannot
    # work, and the relay the server offered takes over.
    router_rules "$A" "$random_udp" ""
    router_rules "$B" "" ""
    expect=relay ;;
  random-udp-tcp)
    # The same without the relay: TCP simultaneous open.
    router_rules "$A" "$random_udp" ""
    router_rules "$B" "" ""
    peer_flags=(--no-relay)
    expect=tcp ;;
  peers-apart)
    router_rules "$A" "" "$peers_apart"
    router_rules "$B" "" "$peers_apart"
    expect=relay ;;
  forced-relay)
    router_rules "$A" "" ""
    router_rules "$B" "" ""
    export QV_FORCE_RELAY=1
    expect=relay ;;
  tcp-blocked)
    router_rules "$A" "$random_udp" "$block_tcp"
    router_rules "$B" "" "$block_tcp"
    peer_flags=(--no-relay)
    expect="failed-punch: TCP 打洞（L6）也失败" ;;
  lossy-udp)
    router_rules "$A" "" "$lossy"
    router_rules "$B" "" "" ;;
  *) fail "unknown case $lab_case" ;;
esac

if [[ $server == *.py ]]; then
  # The test server runs until its standard input closes: lab_stop ends it
  # so, and it must then end with 0.
  mkdir "$dir/server"
  lab_start server "$dir/server.log" ip netns exec "$P" timeout 170 python3 "$server" --host 203.0.113.1 \
    --state-dir "$dir/server"
  control_port=
  for _ in $(seq 100); do
    control_port=$(sed -n 's/.*"control": *\([0-9]*\).*/\1/p' "$dir/server.log" 2>/dev/null)
    [ -n "$control_port" ] && break
    sleep 0.1
  done
  [ -n "$control_port" ] || { cat "$dir/server.log"; fail "the test server did not start"; }
  export QV_TEST_SIGNAL_CONTROL=203.0.113.1:$control_port
else
  # The project's server, on its default ports, with a certificate of the
  # case's own; it ends on SIGTERM (lab_term), with 0.
  pin=$("$server" --new-cert "$dir/server" 2>&1 | tail -n 1)
  [[ $pin =~ ^[0-9a-f]{64}$ ]] || fail "qv-signal-server --new-cert printed no pin last: $pin"
  lab_start server "$dir/server.log" ip netns exec "$P" timeout 170 "$server" --cert "$dir/server/server.pem" \
    --key "$dir/server/server.key" --listen 203.0.113.1:47900 --stun 203.0.113.1:3478
  listening=
  for _ in $(seq 100); do
    in_ns "$P" ss -Hltn 'sport = :47900' | grep -q . && { listening=1; break; }
    sleep 0.1
  done
  [ -n "$listening" ] || { cat "$dir/server.log"; fail "qv-signal-server did not listen on 203.0.113.1:47900"; }
  export QV_TEST_SIGNAL_SERVER=203.0.113.1:47900 QV_TEST_SIGNAL_STUN=203.0.113.1:3478 QV_TEST_SIGNAL_PIN=$pin
fi
code=Lab2345678

start=$(date +%s)
start_peer "$H" host --dir "$peer_dir" --code "$code" --expect "$expect" "${peer_flags[@]}"
start_peer "$V" viewer --dir "$peer_dir" --code "$code" --expect "$expect" "${peer_flags[@]}"

status=0
lab_wait host || status=1
lab_wait viewer || status=1
if [[ $server != *.py ]]; then lab_term server || status=1; fi
lab_peers_end || status=1
echo "--- host (expects $expect)"; cat "$dir/host.log"
echo "--- viewer (expects $expect)"; cat "$dir/viewer.log"
if [ "$lab_case" = lossy-udp ]; then
  echo "--- router a, lost datagrams:"; in_ns "$A" nft list chain inet filter forward | grep numgen
fi
[ "$status" = 0 ] || { cat "$dir/server.log"; fail "case $lab_case failed"; }
echo "natlab: case $lab_case passed (the peers took $(( $(date +%s) - start )) s)"
