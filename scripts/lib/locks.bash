# Sourced by the scripts: the folder of this user's locks and process-id files
# (the slots of scripts/test, wine-run's locks and the Xvfb's process id, the
# demo's choice of displays), and waiting on one of those locks.
#
# One folder per user, the same whatever the clone or the environment
# (XDG_RUNTIME_DIR, TMPDIR, HOME differ between a login shell, CI and a program
# that Wine starts), so that two runs of one user always see each other's
# slots: /run/lock/quillvane-<uid>, on the tmpfs that a reboot clears together
# with the servers its files stand for, or /tmp/quillvane-<uid> where the user
# cannot write in /run/lock; QV_LOCK_DIR names another. Only its owner may
# write in it, so no one else can take, hold or replace a lock of that user: a
# folder that is a link, belongs to another user or that others may write in,
# or that lies in a folder others may write in without the sticky bit, is
# refused as it is, never followed, repaired or emptied. Another user may make
# the folder first: the user then names one with QV_LOCK_DIR, never one
# chosen here beside it, which a run that still finds the first one free (its
# maker may remove it at any time) would not see. What must be shared
# with other users, the X displays, is told by the X servers themselves (their
# /tmp/.X<n>-lock), not by a file here.

qv_default_lock_dir() {
  local parent=/run/lock
  [ -d "$parent" ] && [ -w "$parent" ] || parent=/tmp
  echo "$parent/quillvane-$(id -u)"
}

# Why the folder a lock folder lies in is refused, or nothing: where others
# may write without the sticky bit (which /tmp and /run/lock have), they could
# move the user's folder away and put one of theirs in its place.
qv_open_parent() { # folder
  local mode
  mode=$(stat -L -c %a -- "$1" 2>/dev/null || true)
  if [ -n "$mode" ] && (( 8#$mode & 8#022 )) && ! (( 8#$mode & 8#1000 )); then
    echo "others may write in the folder it lies in ($1, mode $mode), which has no sticky bit"
  fi
}

# Why a folder is one of the system's, or nothing: the root folder, one in it
# (/etc, /usr, /tmp, /root, ...), or one directly in /usr, /var, /run or /dev
# (/usr/bin, /var/tmp, /run/lock, /dev/shm, ...), where the locks would lie
# among the system's or every user's files, and where root, who owns them,
# would pass every other check. A folder of the user's own in one of them
# (/tmp/<name>, /run/lock/quillvane-<uid>) is not.
qv_system_folder() { # folder
  local real rest
  if ! real=$(realpath -m -- "$1" 2>&1); then
    echo "where it lies cannot be told ($real)"
    return
  fi
  rest=${real#/}
  if [[ $rest != */* || $rest =~ ^(usr|var|run|dev)/[^/]+$ ]]; then
    echo "it is a system folder ($real), not a folder of the user's own"
  fi
}

# Sets lock_dir, making the folder (mode 0700) when it is missing; says what is
# wrong with it and returns 1 when it cannot be used. The folder it lies in is
# checked before anything is made there: a refused one is left as it was, and
# what was made for a folder then refused (parents included) is removed.
qv_lock_dir() { # who (the script's name, for its messages)
  local who=$1 dir parent uid owner mode
  dir=${QV_LOCK_DIR:-$(qv_default_lock_dir)}
  while [ "${#dir}" -gt 1 ] && [ "${dir%/}" != "$dir" ]; do dir=${dir%/}; done
  parent=$(dirname -- "$dir")
  uid=$(id -u)
  local why advice="name another with QV_LOCK_DIR"
  why=$(qv_system_folder "$dir")
  [ -n "$why" ] || why=$(qv_open_parent "$parent")
  # The folders that mkdir makes, the outermost first.
  local made=() up=$dir
  if [ -z "$why" ]; then
    while [ ! -e "$up" ] && [ ! -L "$up" ]; do
      made=("$up" "${made[@]}")
      up=$(dirname -- "$up")
    done
  fi
  if [ ${#made[@]} -gt 0 ]; then
    # Parents that mkdir makes take the umask's mode: they are checked too.
    mkdir -p -m 0700 -- "$dir" 2>/dev/null && why=$(qv_open_parent "$parent")
  fi
  if [ -z "$why" ]; then
    if [ -L "$dir" ]; then
      why="it is a link ($(readlink -- "$dir")), which is never followed"
    elif [ ! -d "$dir" ]; then
      if [ -e "$dir" ]; then why="it is not a folder"; else why="it cannot be made"; fi
    else
      owner=$(stat -c %u -- "$dir")
      mode=$(stat -c %a -- "$dir")
      if [ "$owner" != "$uid" ]; then
        why="it belongs to user $owner ($(stat -c %U -- "$dir")), not to user $uid who runs this"
      elif (( 8#$mode & 8#022 )); then
        why="others may write in it (mode $mode)"
      fi
    fi
    # What another user made there is theirs to remove (the sticky bit of
    # /run/lock and /tmp sees to that).
    if [ -n "$why" ] && { [ -e "$dir" ] || [ -L "$dir" ]; }; then
      if [ "$(stat -c %u -- "$dir")" = "$uid" ]; then
        advice="remove it (it is made again, mode 0700) or $advice"
      else
        advice="it is another user's, not yours to remove: name a folder of your own with QV_LOCK_DIR"
        advice+=", the same in all your runs"
      fi
    fi
  fi
  if [ -n "$why" ]; then
    # Only what is still empty goes: another run may have begun to use it.
    local i
    for ((i = ${#made[@]} - 1; i >= 0; i--)); do rmdir -- "${made[i]}" 2>/dev/null || break; done
    echo "$who: cannot use the lock folder $dir: $why; $advice" >&2
    return 1
  fi
  lock_dir=$dir
}

# Takes the lock on descriptor <fd>, open on <file>: at once when it is free,
# else after saying what it waits for, at most QV_LOCK_WAIT seconds (600).
qv_lock_wait() { # who, fd, what it waits for, file
  local who=$1 fd=$2 what=$3 file=$4 limit=${QV_LOCK_WAIT:-600}
  flock -n "$fd" && return 0
  echo "$who: waiting for $what (lock $file), at most $limit s" >&2
  flock -w "$limit" "$fd" && return 0
  echo "$who: gave up after $limit s waiting for $what (lock $file; \`fuser -v $file\` shows who holds it)" >&2
  return 1
}
