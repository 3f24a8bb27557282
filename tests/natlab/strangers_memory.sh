#!/bin/bash
# What the real host holds while strangers churn: qv-host.exe under Wine,
# listening in one network namespace without a signalling server, and
# strangers_peer in another re-opening silent connections from <addresses>
# addresses, <slots> at a time each, for <seconds>. Prints the host's resident
# memory (the Wine process running it) every 5 s, then what it held 30 s after
# the strangers stopped, how many connections they made, and the lines the
# host printed about them. With <networks>, the addresses look public, spread
# over that many /24 networks (lab.sh). A measurement, not a test: run it by
# hand as root.
#
#   strangers_memory.sh <wine-run> <qv-host.exe> <strangers_peer.exe> <addresses> <slots> <seconds> [<networks>]
set -u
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

lab_start --wine strangers "$dir/strangers.log" ip netns exec "$S" env QV_WINEPREFIX="${wine_prefixes[1]}" \
  timeout $((seconds + 60)) "$wine_run" "$peer" 10.99.0.1 "$port" "$seconds" "$slots" "${sources[@]}"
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
echo "the host printed $(wc -l <"$dir/host.log") lines, $(grep -c "^拒绝连接" "$dir/host.log") of them \"拒绝连接…\";" \
  "its summaries:"
grep "最近一分钟" "$dir/host.log" | sed 's/^/  /'
in_host "$wine_run" taskkill.exe /im qv-host.exe >"$dir/close-host.log" 2>&1 ||
  fail "taskkill /im qv-host.exe failed: $(cat "$dir/close-host.log")"
lab_wait host 30 || fail "the host did not end well once closed: $(tail -5 "$dir/host.log")"
