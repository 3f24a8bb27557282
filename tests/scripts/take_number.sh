#!/usr/bin/env bash
# Starts a foreign session (setsid sleep) under process number <pid> and
# prints its id: only in a PID namespace that the test made can a number be
# chosen (through ns_last_pid). Fails when other processes keep taking the
# number first for about ten seconds.
#   take_number.sh <pid> <seconds it sleeps>
want=${1:?usage: take_number.sh <pid> <seconds>}
seconds=${2:?usage: take_number.sh <pid> <seconds>}
# A process of the namespace that forked first may hold the number for a
# moment (the stand-ins poll with short sleeps): try again a little later, for
# up to about ten seconds.
for _ in $(seq 200); do
  echo $((want - 1)) >/proc/sys/kernel/ns_last_pid || exit 1
  setsid sleep "$seconds" </dev/null >/dev/null 2>&1 &
  if [ "$!" = "$want" ]; then
    echo "$!"
    exit 0
  fi
  # Another process was faster: this one, just started here, goes again.
  kill "$!"
  sleep 0.05
done
exit 1
