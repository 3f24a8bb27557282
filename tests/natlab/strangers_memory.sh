#!/bin/bash
# What the real host holds and writes while strangers churn: qv-host.exe
# under Wine, listening in one network namespace without a signalling server,
# and strangers_peer in another re-opening silent connections from
# <addresses> addresses, <slots> at a time each, for <seconds>. Prints the
# host's resident memory (the Wine process running it) every 5 s, then what it
# held 30 s after the strangers stopped, how many connections they made, and
# the lines and bytes the host wrote to its console, its log (log\qv-host.log)
# and its connection log (log\connections.log) from the strangers' start to a
# minute after their end (its minute lines come by then). With
# --wrong-password the strangers give a wrong password instead and leave once
# answered, the next at once: three lock the host, and then each is refused
# for the lock-out. With <networks>, the addresses look public, spread over
# that many /24 networks (lab.sh). A measurement, not a test: run it by hand as
# root.
#
#   strangers_memory.sh [--wrong-password] <wine-run> <qv-host.exe> <strangers_peer.exe> <addresses> <slots> <seconds>
#     [<networks>]
set -u
mode=()
[ "$1" = --wrong-password ] && { mode=(--wrong-password); shift; }
wine_run=$1
host=$2
peer=$3
addresses=$4
slots=$5
seconds=$6
networks=${7:-0}

if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
  echo "strangers memory: needs root and ip"
  exit 77
fi

pre="qvm$$"
H=${pre}h S=${pre}s
source "$(dirname "${BASH_SOURCE[0]}")/lab.sh"
lab_namespaces=("$H" "$S")
lab_clear_leftovers qvm
dir=$(mktemp -d)
trap 'lab_end; rm -rf "$dir"' EXIT
lab_exit_on_signals "strangers memory"

fail() { echo "strangers memory: $*"; exit 1; }

lab_strangers_setup "strangers memory" "$wine_run" "$addresses" "$networks" || exit 1

in_host() { ip netns exec "$H" env QV_WINEPREFIX="${wine_prefixes[0]}" QV_ENCODER=openh264 "$@"; }
in_host "$wine_run" "$host" --set-password k7m2q9 >"$dir/password.log" 2>&1 || fail "cannot set the password"
# The host's own logs, in its data folder beside the password file, begun
# afresh for this run.
auth_file=$(find "${wine_prefixes[0]}/drive_c/users" -name auth.json 2>/dev/null | head -1)
[ -n "$auth_file" ] || fail "cannot find the host's password file"
log_folder="$(dirname "$auth_file")/log"
rm -f "$log_folder/qv-host.log" "$log_folder/connections.log"
written_files=("$dir/host.log" "$log_folder/qv-host.log" "$log_folder/connections.log")
# Lines and bytes of each of those files now: "<lines> <bytes>" each.
written() {
  local file
  for file in "${written_files[@]}"; do
    if [ -f "$file" ]; then echo "$(wc -l <"$file") $(wc -c <"$file")"; else echo "0 0"; fi
  done
}
port=$(( 20000 + RANDOM % 20000 ))
# The host runs until the end, where it is closed as its user closes it (a
# close to its windows: taskkill without /f) and must end with 0.
lab_start --wine host "$dir/host.log" ip netns exec "$H" env QV_WINEPREFIX="${wine_prefixes[0]}" QV_ENCODER=openh264 \
  timeout $((seconds + 300)) "$wine_run" "$host" --no-server --no-elevate --listen "$port"
for _ in $(seq 1 120); do
  grep -q "等待控制端连接" "$dir/host.log" && break
  sleep 1
done
grep -q "等待控制端连接" "$dir/host.log" || { cat "$dir/host.log"; fail "the host did not start listening"; }
# The Wine process that runs the program, not the scripts that started it.
host_pid=""
for candidate in $(pgrep -f "qv-host.exe --no-server --no-elevate --listen $port"); do
  case "$(readlink "/proc/$candidate/exe")" in *wine*) host_pid=$candidate ;; esac
done
[ -n "$host_pid" ] || fail "cannot find the host's process"

resident_mb() { awk '/^VmRSS:/ {printf "%.0f", $2 / 1024}' "/proc/$host_pid/status" 2>/dev/null; }
sleep 10
before=$(resident_mb)
echo "host resident before: $before MB"

mapfile -t written_before < <(written)
lab_start --wine strangers "$dir/strangers.log" ip netns exec "$S" env QV_WINEPREFIX="${wine_prefixes[1]}" \
  timeout $((seconds + 60)) "$wine_run" "$peer" "${mode[@]}" 10.99.0.1 "$port" "$seconds" "$slots" "${sources[@]}"
most=$before
elapsed=0
while qv_still_ours "$(lab_pid strangers)"; do
  sleep 5
  elapsed=$((elapsed + 5))
  now=$(resident_mb)
  [ -n "$now" ] || fail "the host ended: $(tail -5 "$dir/host.log")"
  [ "$now" -gt "$most" ] && most=$now
  echo "  ${elapsed}s: host resident $now MB; $(tail -1 "$dir/strangers.log")"
done
lab_wait strangers || fail "the strangers failed: $(tail -5 "$dir/strangers.log")"
sleep 30
after=$(resident_mb)
[ -n "$after" ] || fail "the host ended: $(tail -5 "$dir/host.log")"
echo "host resident: before $before MB, at most $most MB while the strangers churned, $after MB 30 s after"
echo "strangers ($addresses addresses, $slots slots each, $seconds s): $(grep '^strangers:' "$dir/strangers.log" | tail -1)"
sleep 35
mapfile -t written_after < <(written)
echo "written by the host from the strangers' start to a minute after their end:"
names=("console" "log\\qv-host.log" "log\\connections.log")
for i in 0 1 2; do
  read -r lines0 bytes0 <<<"${written_before[$i]}"
  read -r lines1 bytes1 <<<"${written_after[$i]}"
  printf '  %-22s %8d lines %10d bytes\n' "${names[$i]}" $((lines1 - lines0)) $((bytes1 - bytes0))
done
echo "the host's console lines by kind:"
for kind in "有连接进来" "拒绝连接：访问密码错误" "拒绝连接：尝试次数过多" "拒绝连接" "最近一分钟"; do
  printf '  %-24s %d\n' "$kind" "$(grep -c "^$kind" "$dir/host.log")"
done
echo "its summaries:"
grep "最近一分钟" "$dir/host.log" | sed 's/^/  /'
in_host "$wine_run" taskkill.exe /im qv-host.exe >"$dir/close-host.log" 2>&1 ||
  fail "taskkill /im qv-host.exe failed: $(cat "$dir/close-host.log")"
lab_wait host 30 || fail "the host did not end well once closed: $(tail -5 "$dir/host.log")"
