# Sourced by the labs: the programs they start (peers), each held to its
# status, what they must stop whatever happens, and the Wine prefixes of those
# that run Windows programs in network namespaces.
# A Wine server creates the sockets of its programs, so it must live in its
# peer's namespace: each side gets a prefix of its own, prepared here outside
# the namespaces (the first time builds it) and then stopped, so that the
# side's first program starts its server where it runs.
#
#   lab_start [--wine] <name> <log> <command>...
#     runs a peer in the background, its output and errors to <log> and on
#     its input a pipe that the lab holds open (--wine: a Windows program
#     under Wine). <command> is a program, not a function: the peer's process
#     is the command's own.
#   lab_wait <name> [<seconds>] [<status>]
#     the peer's end (within the time, or however long it takes when empty),
#     held to <status> (0): when it ended otherwise, died by a signal, or its
#     log shows a crash, prints why and returns 1
#   lab_stop <name> [<seconds>]
#     closes the peer's input, as its user closes its console: a peer that
#     runs until the lab is done ends on that, with 0 (lab_wait; 30 s)
#   lab_term <name> [<seconds>]
#     sends the peer SIGTERM, as a service manager stops a service: it must
#     end with 0 within the time (30 s; lab_wait)
#   lab_peers_end
#     on the path that passes: every peer not yet waited for is stopped and
#     held to 0; returns 1 when any failed
#   lab_pid <name>: the peer's process id
#   lab_namespaces: the lab's namespaces
#   lab_clear_leftovers <prefix>: removes the namespaces a lab of the same
#     kind left behind when it was ended by force (see below)
#   lab_end: ends by force the peers still running (a path that failed, so
#     without a word), stops the Wine servers, removes the namespaces
#   lab_exit_on_signals <lab name>: INT, TERM and HUP end the lab with 1
#     (and so its EXIT trap), saying which signal came and when
#   lab_wine_prepare <lab name> <wine-run> <prefix>...
#     sets wine_prefixes; on failure prints wine-run's words and returns 1
#   lab_nat_network <p> <a> <b> <h> <v> [same-lan]
#     the NAT lab's network (natlab.sh) in those five new namespaces
#   lab_router_rules <router namespace> <nat rules> <forward rules>
#     a router's address translation and filter (natlab.sh)
#   lab_strangers_setup <lab name> <wine-run> <count> [<networks>]
#     the strangers' labs: their prefixes (one such lab at a time), the display
#     and the network between the namespaces $H and $S (see
#     lab_strangers_network); sets sources
lab_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$lab_root/scripts/lib/processes.bash"
source "$lab_root/scripts/lib/crash.bash"
lab_namespaces=()
wine_prefixes=()
lab_peers=()
declare -gA lab_peer_pid=() lab_peer_input=() lab_peer_log=() lab_peer_wine=() lab_peer_done=()
lab_pipes=

lab_start() {
  local wine='' name log fifo fd
  [ "$1" = --wine ] && { wine=1; shift; }
  name=$1 log=$2
  shift 2
  [ -n "$lab_pipes" ] || lab_pipes=$(mktemp -d)
  fifo="$lab_pipes/${#lab_peers[@]}"
  mkfifo "$fifo" || return 1
  # Opened for reading and writing, which does not wait for a reader.
  exec {fd}<>"$fifo"
  # The peer keeps none of the lab's ends of the other peers' pipes, so that
  # closing one ends that peer's input alone.
  (
    for other in "${lab_peer_input[@]}"; do [ -z "$other" ] || exec {other}>&-; done
    exec {fd}>&-
    exec "$@"
  ) <"$fifo" >"$log" 2>&1 &
  lab_peers+=("$name")
  lab_peer_pid[$name]=$!
  lab_peer_input[$name]=$fd
  lab_peer_log[$name]=$log
  lab_peer_wine[$name]=$wine
  lab_peer_done[$name]=
}

lab_pid() { # name
  echo "${lab_peer_pid[$1]}"
}

lab_close_input() { # name
  local fd=${lab_peer_input[$1]}
  [ -n "$fd" ] || return 0
  exec {fd}>&-
  lab_peer_input[$1]=
}

# Whether the peer ends within the time.
lab_ends_within() { # name seconds
  local pid=${lab_peer_pid[$1]} tenths=0
  while qv_still_ours "$pid" && [ "$tenths" -lt $(($2 * 10)) ]; do
    sleep 0.1
    tenths=$((tenths + 1))
  done
  ! qv_still_ours "$pid"
}

lab_wait() { # name [seconds] [status]
  local name=$1 seconds=${2:-} wanted=${3:-0} pid=${lab_peer_pid[$1]} rc=0 line
  if [ -n "$seconds" ] && ! lab_ends_within "$name" "$seconds"; then
    echo "$name: still running $seconds s after it should have ended"
    return 1
  fi
  wait "$pid" || rc=$?
  lab_peer_done[$name]=1
  lab_close_input "$name"
  # No peer ends above 128 of its own accord: that is a death by a signal
  # (timeout dies by its command's).
  qv_crash_report "$name" "$rc" ${lab_peer_wine[$name]:+windows} ||
    if [ "$rc" = 124 ]; then echo "$name: did not end within its time limit (timeout's status 124)"; fi
  if line=$(qv_crash_line "${lab_peer_log[$name]}"); then
    echo "$name: its output shows a crash: $line"
    return 1
  fi
  if [ "$rc" != "$wanted" ]; then
    echo "$name: ended with status $rc, not $wanted"
    return 1
  fi
  return 0
}

lab_stop() { # name [seconds]
  local seconds=${2:-30}
  lab_close_input "$1"
  if ! lab_ends_within "$1" "$seconds"; then
    echo "$1: still running $seconds s after its input closed, as the lab stops it"
    return 1
  fi
  lab_wait "$1"
}

lab_term() { # name [seconds]
  local seconds=${2:-30} pid=${lab_peer_pid[$1]}
  qv_still_ours "$pid" && kill -TERM "$pid"
  if ! lab_ends_within "$1" "$seconds"; then
    echo "$1: still running $seconds s after SIGTERM"
    return 1
  fi
  lab_wait "$1"
}

lab_peers_end() {
  local name rc=0
  for name in "${lab_peers[@]}"; do
    [ -n "${lab_peer_done[$name]}" ] || lab_stop "$name" || rc=1
  done
  return "$rc"
}

lab_end() {
  local name pid ns
  for name in "${lab_peers[@]}"; do
    pid=${lab_peer_pid[$name]}
    [ -z "${lab_peer_done[$name]}" ] && qv_still_ours "$pid" && kill "$pid" 2>/dev/null
    lab_close_input "$name"
  done
  stop_wine_servers
  wait 2>/dev/null
  for ns in "${lab_namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
  [ -z "$lab_pipes" ] || rm -rf "$lab_pipes"
}

# A signal from outside (ctest's own end, a user's Ctrl-C) ends the lab
# through its EXIT trap. It says so: a lab that ends with 1 and no word looks
# like one that failed without a reason.
lab_exit_on_signals() { # lab name
  local signal
  for signal in INT TERM HUP; do
    trap "echo \"$1: ended by SIG$signal from outside the lab, \$SECONDS s after it started\"; exit 1" "$signal"
  done
}

# A lab that ctest's time limit ends by force leaves its namespaces behind
# (its EXIT trap does not run then). Each lab names its namespaces
# <prefix><its process id><letter>: those of a lab whose process is gone are
# removed when the next lab of its kind starts; those of a lab still running
# are its own.
lab_clear_leftovers() { # prefix
  local ns pid
  for ns in $(ip netns list 2>/dev/null | cut -d' ' -f1); do
    [[ $ns =~ ^$1([0-9]+)[a-z]$ ]] || continue
    pid=${BASH_REMATCH[1]}
    [ "$pid" != $$ ] && [ ! -e "/proc/$pid" ] || continue
    ip netns del "$ns" 2>/dev/null && echo "natlab: removed $ns, left by a lab that was ended by force"
  done
}

stop_wine_servers() {
  local prefix
  for prefix in "${wine_prefixes[@]}"; do
    WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1
    WINEPREFIX=$prefix wineserver -w >/dev/null 2>&1
  done
}

lab_wine_prepare() {
  local lab=$1 wine_run=$2 prefix log rc=0
  shift 2
  wine_prefixes=("$@")
  # A file, not a pipe: what Wine starts may outlive the command.
  log=$(mktemp)
  for prefix in "${wine_prefixes[@]}"; do
    if ! QV_WINEPREFIX=$prefix "$wine_run" cmd /c exit >"$log" 2>&1 </dev/null; then
      echo "$lab: cannot prepare the Wine prefix $prefix:"
      sed 's/^/    /' "$log"
      rc=1
      break
    fi
  done
  rm -f "$log"
  [ "$rc" = 0 ] && stop_wine_servers
  return "$rc"
}

# The strangers' network: the host's namespace with 10.99.0.1 on a bridge, and
# the strangers' namespace with <count> addresses. Without <networks> they are
# 10.99.0.11 onwards, private addresses, each of which the host counts alone.
# With it they look public: spread over <networks> networks 198.18.1.0/24,
# 198.18.2.0/24, ... (the range set aside for benchmarks, which the host counts
# by /24 like any public address), .11 onwards in each. Wine sends from a
# socket bound to an address through that address's interface, with the
# interface's own address: each stranger's address gets an interface of its
# own, with its own way to the host. Each answers ARP only for its own
# address, so that the host's packets to an address come in on its interface.
# Sets sources.
#   lab_strangers_network <host namespace> <strangers' namespace> <count> [<networks>]
lab_strangers_network() {
  local host_ns=$1 strangers_ns=$2 count=$3 networks=${4:-0} i address
  lab_add_namespaces "$host_ns" "$strangers_ns" || return 1
  lab_bridge "$host_ns" br0 10.99.0.1/24 || return 1
  if [ "$networks" -gt 0 ]; then
    ip -n "$host_ns" route add 198.18.0.0/15 dev br0 || return 1
    ip netns exec "$host_ns" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 \
      net.ipv4.conf.br0.rp_filter=0
  fi
  ip netns exec "$strangers_ns" sysctl -qw net.ipv4.conf.all.arp_ignore=1 net.ipv4.conf.all.arp_announce=2 \
    net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
  sources=()
  for i in $(seq 1 "$count"); do
    ip -n "$strangers_ns" link add "s$i" type veth peer name "h$i" netns "$host_ns" || return 1
    ip -n "$host_ns" link set "h$i" master br0 up
    if [ "$networks" -gt 0 ]; then
      address="198.18.$(( (i - 1) % networks + 1 )).$(( (i - 1) / networks + 11 ))"
    else
      address="10.99.0.$((10 + i))"
    fi
    ip -n "$strangers_ns" addr add "$address/24" dev "s$i"
    ip -n "$strangers_ns" link set "s$i" up
    # Several interfaces lead to the host: each its own route, the metric
    # only keeps them apart (a socket bound to an interface takes its own).
    [ "$networks" -gt 0 ] && ip -n "$strangers_ns" route add 10.99.0.1/32 dev "s$i" metric "$i"
    sources+=("$address")
  done
  return 0
}

# The NAT lab's network: the public segment 203.0.113.0/24 in <p> (bridge
# br0, the server's 203.0.113.1), routers <a> (wan 203.0.113.2, lan
# 192.168.1.1/24) and <b> (wan 203.0.113.3, lan 192.168.2.1/24), the host
# <h> 192.168.1.2 behind a, the viewer <v> 192.168.2.2 behind b, or with
# same-lan 192.168.1.3 behind a. Each client's default route is its router.
lab_nat_network() { # p a b h v [same-lan]
  local P=$1 A=$2 B=$3 H=$4 V=$5 same_lan=${6:-}
  lab_add_namespaces "$P" "$A" "$B" "$H" "$V" || return 1
  lab_bridge "$P" br0 203.0.113.1/24 || return 1
  lab_link_to_public "$P" "$A" 203.0.113.2 pa || return 1
  lab_link_to_public "$P" "$B" 203.0.113.3 pb || return 1
  lab_bridge "$A" br1 192.168.1.1/24 || return 1
  lab_bridge "$B" br1 192.168.2.1/24 || return 1
  lab_attach "$A" "$H" 192.168.1.2 192.168.1.1 lanh || return 1
  if [ "$same_lan" = same-lan ]; then
    lab_attach "$A" "$V" 192.168.1.3 192.168.1.1 lanv
  else
    lab_attach "$B" "$V" 192.168.2.2 192.168.2.1 lanv
  fi
}

# New namespaces, each with its loopback up.
lab_add_namespaces() { # namespace...
  local ns
  for ns in "$@"; do
    ip netns add "$ns" || return 1
    ip -n "$ns" link set lo up
  done
}

lab_bridge() { # <namespace> <bridge name> <address/prefix>
  ip -n "$1" link add "$2" type bridge || return 1
  ip -n "$1" addr add "$3" dev "$2"
  ip -n "$1" link set "$2" up
}

lab_link_to_public() { # <public ns> <router ns> <wan address> <port name in the public ns>
  ip -n "$2" link add wan type veth peer name "$4" netns "$1" || return 1
  ip -n "$1" link set "$4" master br0 up
  ip -n "$2" addr add "$3"/24 dev wan
  ip -n "$2" link set wan up
}

lab_attach() { # <router ns> <client ns> <client address> <gateway> <port name>
  ip -n "$1" link add "$5" type veth peer name eth0 netns "$2" || return 1
  ip -n "$1" link set "$5" master br1 up
  ip -n "$2" addr add "$3"/24 dev eth0
  ip -n "$2" link set eth0 up
  ip -n "$2" route add default via "$4"
}

# A router's rules. <nat rules>: extra rules for the nat chain before the
# general masquerade; <forward rules>: extra rules at the top of the forward
# chain.
lab_router_rules() { # <router ns> <nat rules> <forward rules>
  ip netns exec "$1" sysctl -qw net.ipv4.ip_forward=1
  ip netns exec "$1" nft -f - <<RULES
table ip nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    $2
    oifname "wan" masquerade
  }
}
table inet filter {
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "wan" ct state established,related accept
    iifname "wan" drop
  }
  chain forward {
    type filter hook forward priority filter; policy accept;
    $3
    iifname "wan" ct state established,related accept
    iifname "wan" drop
  }
}
RULES
}

#   lab_strangers_setup <lab name> <wine-run> <count> [<networks>]
lab_strangers_setup() {
  local lab=$1 wine_run=$2 count=$3 networks=${4:-0}
  local wine_base=${QV_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/quillvane/wine}
  mkdir -p "$(dirname "$wine_base")"
  exec 4>"$wine_base-strangers-lab.lock"
  flock 4
  lab_wine_prepare "$lab" "$wine_run" "$wine_base-strangers-lab-host" "$wine_base-strangers-lab-strangers" || return 1
  export DISPLAY=":${QV_XVFB_DISPLAY:-87}"
  lab_strangers_network "$H" "$S" "$count" "$networks" || { echo "$lab: cannot build the network"; return 1; }
}
