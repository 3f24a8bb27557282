#!/usr/bin/env bash
# Runs a command as one user while live processes of another user hold X
# displays, as two users of one machine meet: the command runs as uid 65533
# (which has no name), and each display's X lock (/tmp/.X<n>-lock, owned by
# nobody) names a live process of user nobody (65534), on which the command's
# kill -0 fails with "Operation not permitted" as on a process that is gone.
# In namespaces of its own, with a /tmp of its own, so that the machine's
# displays are neither seen nor touched; the folder <keep> (the test's own,
# which the caller makes reachable for uid 65533) stays at its path in there.
# Everything started in there ends with the command, whose status it exits with.
#   other_users_display.sh --usable <keep>
#       exits 0 where it can run (as root, with PID namespaces and setpriv)
#       and uid 65533 can reach the folder <keep> lies in (a TMPDIR in a
#       folder only root may enter, such as /root, keeps it out)
#   other_users_display.sh <keep> <display>... -- <command>...
set -euo pipefail
if [ "${1:-}" = --usable ]; then
  [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null && unshare --pid --fork --mount-proc true 2>/dev/null &&
    setpriv --reuid=65533 --regid=65533 --clear-groups test -x "$(dirname -- "${2:?usage: --usable <keep>}")"
  exit
fi
keep=${1:?usage: other_users_display.sh <keep> <display>... -- <command>...}
shift
displays=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  displays+=("$1")
  shift
done
[ $# -gt 1 ] || { echo "usage: other_users_display.sh <keep> <display>... -- <command>..." >&2; exit 2; }
shift
# The namespace's first process runs the command: when it ends, so does
# everything in there, the holders included.
exec unshare --pid --fork --mount-proc "$BASH" -c '
  set -euo pipefail
  keep=$1 count=$2
  shift 2
  displays=("${@:1:count}")
  shift "$count"
  # The new /tmp is made aside, <keep> bound into it, then moved over /tmp.
  view=$(mktemp -d "$keep/.tmp-view.XXXXXX")
  mount -t tmpfs -o mode=1777 tmpfs "$view"
  case $keep in
    /tmp/*)
      mkdir -p "$view/${keep#/tmp/}"
      mount --bind "$keep" "$view/${keep#/tmp/}" ;;
  esac
  mount --move "$view" /tmp
  for display in "${displays[@]}"; do
    setpriv --reuid=65534 --regid=65534 --clear-groups sleep 600 </dev/null >/dev/null 2>&1 &
    printf "%10d\n" "$!" >"/tmp/.X$display-lock"
    # Readable by all, as an X server leaves it.
    chown 65534:65534 "/tmp/.X$display-lock"
    chmod 444 "/tmp/.X$display-lock"
  done
  # Not in the first process of the namespace, which inherits orphans.
  rc=0
  setpriv --reuid=65533 --regid=65533 --clear-groups -- "$@" || rc=$?
  exit "$rc"
' _ "$keep" "${#displays[@]}" "${displays[@]}" "$@"
