# Sourced by the labs: what they start and must stop whatever happens, and
# the Wine prefixes of those that run Windows programs in network namespaces.
# A Wine server creates the sockets of its programs, so it must live in its
# peer's namespace: each side gets a prefix of its own, prepared here outside
# the namespaces (the first time builds it) and then stopped, so that the
# side's first program starts its server where it runs.
#
#   lab_namespaces, pids: the lab's namespaces and background processes
#   lab_end: stops the processes and Wine servers, removes the namespaces
#   lab_wine_prepare <lab name> <wine-run> <prefix>...
#     sets wine_prefixes; on failure prints wine-run's words and returns 1
lab_namespaces=()
pids=()
wine_prefixes=()

lab_end() {
  local pid ns
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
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
