# Sourced by the scripts: whether a process is still the script's own, whether
# a process of any user lives, and whether an X display is free.

# A process is signalled only while it is still the script's own child: once
# it has ended and been reaped (which bash does at once, also for one waited
# for long before), its number may be given to a process that is not ours.
qv_still_ours() { # process id: a child of this script, running or ended but not yet reaped
  local stat parent
  [ -n "$1" ] && stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  # After the command's name in parentheses: state, parent, ...
  read -r _ parent _ <<<"${stat##*) }"
  [ "$parent" = "$$" ]
}

# Asked of /proc, not with kill -0, which fails for a live process of another
# user ("Operation not permitted") as for one that is gone.
qv_process_lives() { # process id
  [[ $1 =~ ^[0-9]+$ ]] && [ -d "/proc/$1" ]
}

# The process id in display <number>'s X lock, empty when there is none.
qv_x_lock_holder() { # number
  tr -dc 0-9 2>/dev/null <"/tmp/.X$1-lock" || true
}

qv_display_free() { # number: no X server answers there, and no live process (of any user) holds its lock
  local holder
  xdpyinfo -display ":$1" >/dev/null 2>&1 && return 1
  holder=$(qv_x_lock_holder "$1")
  [ -z "$holder" ] || ! qv_process_lives "$holder"
}
