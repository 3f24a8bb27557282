# Sourced by the labs: what they start and must stop whatever happens, and
# the Wine prefixes of those that run Windows programs in network namespaces.
# A Wine server creates the sockets of its programs, so it must live in its
# peer's namespace: each side gets a prefix of its own, prepared here outside
# the namespaces (the first time builds it) and then stopped, so that the
# side's first program starts its server where it runs.
#
#   lab_namespaces, pids: the lab's namespaces and background processes
#   lab_end: stops the processes (those still running) and Wine servers,
#     removes the namespaces
#   lab_wine_prepare <lab name> <wine-run> <prefix>...
#     sets wine_prefixes; on failure prints wine-run's words and returns 1
#   lab_strangers_setup <lab name> <wine-run> <count> [<networks>]
#     the strangers' labs: their prefixes (one such lab at a time), the display
#     and the network between the namespaces $H and $S (see
#     lab_strangers_network); sets sources
lab_namespaces=()
pids=()
wine_prefixes=()

# A process is signalled only while it is still the lab's own child: once it
# has ended and been reaped (bash does so at once, also for one that was
# waited for long before), its number may be given to a process that is not
# the lab's.
lab_still_ours() { # process id
  local stat parent
  [ -n "$1" ] && stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  read -r _ parent _ <<<"${stat##*) }"
  [ "$parent" = "$$" ]
}

lab_end() {
  local pid ns
  for pid in "${pids[@]}"; do
    lab_still_ours "$pid" && kill "$pid" 2>/dev/null
  done
  stop_wine_servers
  wait 2>/dev/null
  for ns in "${lab_namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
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
  local host_ns=$1 strangers_ns=$2 count=$3 networks=${4:-0} ns i address
  for ns in "$host_ns" "$strangers_ns"; do
    ip netns add "$ns" || return 1
    ip -n "$ns" link set lo up
  done
  ip -n "$host_ns" link add br0 type bridge || return 1
  ip -n "$host_ns" addr add 10.99.0.1/24 dev br0
  ip -n "$host_ns" link set br0 up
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
