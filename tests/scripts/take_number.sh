#!/usr/bin/env bash
# Starts a foreign session (setsid sleep) under process number <pid> and
# prints its id: only in a PID namespace that the test made can a number be
# chosen (through ns_last_pid). Fails when other processes keep taking the
# number first.
#   take_number.sh <pid> <seconds it sleeps>
want=${1:?usage: take_number.sh <pid> <seconds>}
seconds=${2:?usage: take_number.sh <pid> <seconds>}
for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
  echo $((want - 1)) >/proc/sys/kernel/ns_last_pid || exit 1
  setsid sleep "$seconds" </dev/null >/dev/null 2>&1 &
  if [ "$!" = "$want" ]; then
    echo "$!"
    exit 0
  fi
  # Another process was faster: this one, just started here, goes again.
  kill "$!"
done
exit 1
