#!/bin/bash
# The real programs in the NAT lab (its network as natlab.sh's, lab.sh): the
# Windows qv-host and qv-viewer under Wine, each in its namespace behind its
# own router with its own prefix, meet by connection code with --tcp through
# qv-signal-server on the public segment (203.0.113.1), by TCP simultaneous
# open. The host's router gives every UDP flow a port of its own, so a UDP
# punch would fail there: a viewer that left the TCP road ends on another.
# The programs are the ones pinned to the test certificate (tests/pinned), so
# the server runs with that certificate and key. The host sets its password,
# shows its code and serves until it is closed as its user closes it (taskkill
# without /f, a close to its windows); the viewer types that code and the
# password, watches for a few seconds and must have come in over TCP,
# authenticated and received frames. Every program must end with 0, the
# server on SIGTERM.
#
# The pinned programs ask STUN (the public address TCP simultaneous open
# announces) at their built-in 127.0.0.1:3478: in each side's namespace that
# port is translated to the server's, as a STUN server beyond the router.
#
#   programs_lab.sh <wine-run> <qv-host-pinned.exe> <qv-viewer-pinned.exe> <qv-signal-server> <certificate folder>
set -u
wine_run=$1
host=$2
viewer=$3
server=$4
cert_dir=$5

if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null || ! command -v nft >/dev/null; then
  echo "programs lab: needs root, ip and nft; skipped"
  exit 77
fi

pre="qvt$$"
P=${pre}p A=${pre}a B=${pre}b H=${pre}h V=${pre}v
dir=$(mktemp -d)
source "$(dirname "${BASH_SOURCE[0]}")/lab.sh"
lab_namespaces=("$H" "$V" "$A" "$B" "$P")
lab_clear_leftovers qvt
trap 'lab_end; rm -rf "$dir"' EXIT
lab_exit_on_signals "programs lab"

fail() { echo "programs lab: $*"; exit 1; }

for file in server.pem server.key; do
  [ -f "$cert_dir/$file" ] || fail "no $file in $cert_dir, the certificate the pinned programs trust"
done

# The NAT lab's prefixes, one case at a time (natlab.sh takes the same lock).
wine_base=${QV_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/quillvane/wine}
mkdir -p "$(dirname "$wine_base")"
exec 4>"$wine_base-natlab.lock"
flock 4
# wine-run starts the X display here, outside the namespaces: its socket file
# in /tmp/.X11-unix reaches every namespace (an abstract socket would not).
unset DISPLAY
lab_wine_prepare "programs lab" "$wine_run" "$wine_base-natlab-host" "$wine_base-natlab-viewer" || exit 1
export DISPLAY=":${QV_XVFB_DISPLAY:-87}"
host_prefix=${wine_prefixes[0]} viewer_prefix=${wine_prefixes[1]}

lab_nat_network "$P" "$A" "$B" "$H" "$V" || fail "cannot build the lab network"
lab_router_rules "$A" 'oifname "wan" meta l4proto udp masquerade fully-random' "" || fail "nft rules for $A"
lab_router_rules "$B" "" "" || fail "nft rules for $B"
for ns in "$H" "$V"; do
  ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.route_localnet=1
  ip netns exec "$ns" nft -f - <<'RULES' || fail "STUN translation in $ns"
table ip nat {
  chain output {
    type nat hook output priority -100; policy accept;
    ip daddr 127.0.0.1 udp dport 3478 dnat to 203.0.113.1:3478
  }
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "eth0" ip saddr 127.0.0.0/8 masquerade
  }
}
RULES
done

lab_start server "$dir/server.log" ip netns exec "$P" timeout 170 "$server" --cert "$cert_dir/server.pem" \
  --key "$cert_dir/server.key" --listen 203.0.113.1:47900 --stun 203.0.113.1:3478
listening=
for _ in $(seq 100); do
  ip netns exec "$P" ss -Hltn 'sport = :47900' | grep -q . && { listening=1; break; }
  sleep 0.1
done
[ -n "$listening" ] || { cat "$dir/server.log"; fail "qv-signal-server did not listen on 203.0.113.1:47900"; }

in_host() { ip netns exec "$H" env QV_WINEPREFIX="$host_prefix" QV_ENCODER=openh264 "$@"; }
# The host's data folder afresh: no password, code or lock-out of an earlier run.
rm -rf "$host_prefix"/drive_c/users/*/AppData/Roaming/Quillvane
in_host timeout 60 "$wine_run" "$host" --set-password k7m2q9 >"$dir/password.log" 2>&1 ||
  fail "the host could not set its password: $(cat "$dir/password.log")"

start=$(date +%s)
lab_start --wine host "$dir/host.log" ip netns exec "$H" env QV_WINEPREFIX="$host_prefix" QV_ENCODER=openh264 \
  timeout 150 "$wine_run" "$host" --no-elevate --tcp --server 203.0.113.1:47900
shown() { tr -d '\r' <"$dir/host.log" | grep -q "$1"; }
for _ in $(seq 600); do
  shown "信令已连接：" && break
  qv_still_ours "$(lab_pid host)" || break
  sleep 0.1
done
shown "信令已连接：" || { cat "$dir/host.log"; fail "the host did not register its code with the server within 60 s"; }
# The code as the host shows it to its user, as the user types it.
code=$(tr -d '\r' <"$dir/host.log" | sed -n 's/^连接码：\([^（]*\)（.*/\1/p' | head -n 1)
[ -n "$code" ] || { cat "$dir/host.log"; fail "the host showed no connection code"; }

lab_start --wine viewer "$dir/viewer.log" ip netns exec "$V" env QV_WINEPREFIX="$viewer_prefix" QV_PASSWORD=k7m2q9 \
  QV_NO_PROMPT=1 timeout 120 "$wine_run" "$viewer" --code "$code" --tcp --server 203.0.113.1:47900 --decode \
  --seconds 4
status=0
lab_wait viewer 120 || status=1
viewer_out=$(tr -d '\r' <"$dir/viewer.log")
for line in "TCP 直连已建立：" "访问密码：校验通过" "解码统计："; do
  grep -q "$line" <<<"$viewer_out" || { echo "programs lab: the viewer did not print \"$line\""; status=1; }
done
frames=$(sed -n 's/.*收到 \([0-9]*\) 帧.*/\1/p' <<<"$viewer_out" | head -n 1)
[ "${frames:-0}" -gt 0 ] || { echo "programs lab: the viewer received no frames"; status=1; }
# The host over the same road, its session over before its user closes it.
for _ in $(seq 200); do
  shown "本次会话结束（" && break
  qv_still_ours "$(lab_pid host)" || break
  sleep 0.1
done
shown "TCP 直连已建立：" || { echo "programs lab: the host did not print \"TCP 直连已建立：\""; status=1; }
shown "本次会话结束（" || { echo "programs lab: the host did not end its session within 20 s"; status=1; }
in_host "$wine_run" taskkill.exe /im "$(basename "$host")" >"$dir/close-host.log" 2>&1 ||
  { echo "programs lab: taskkill /im $(basename "$host") failed: $(cat "$dir/close-host.log")"; status=1; }
lab_wait host 30 || status=1
lab_term server || status=1
lab_peers_end || status=1
echo "--- host"; cat "$dir/host.log"
echo "--- viewer"; cat "$dir/viewer.log"
[ "$status" = 0 ] || { echo "--- server"; cat "$dir/server.log"; fail "the programs did not meet by code over TCP"; }
echo "programs lab: passed (code $code, TCP simultaneous open, $frames frames; the programs took $(( $(date +%s) - start )) s)"
