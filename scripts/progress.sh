# shellcheck shell=bash
# Helpers sourced by the scripts that build (build.sh, fuzz.sh, release.sh, run.sh): durations as
# people read them, a command's output kept in a log with a line at least every 10 s while it runs,
# and the one check that a directory left by another user (root, through sudo) can be written.

# took SECONDS: a duration as people read it.
took() {
  if (($1 >= 60)); then printf '%d min %d s' $(($1 / 60)) $(($1 % 60)); else printf '%d s' "$1"; fi
}

# quiet_step WHAT LOG COMMAND...: runs COMMAND with its output (both streams) appended to LOG and
# none shown, but for "WHAT: still running (N s)" on stderr after every 10 s it has run. Returns
# COMMAND's status.
quiet_step() {
  local what=$1 log=$2 started=$SECONDS status
  shift 2
  { "$@" 2>&1 || echo "$?" >"$log.status"; } | {
    while :; do
      if IFS= read -r -t 10 line; then
        printf '%s\n' "$line" >>"$log"
      elif (($? > 128)); then
        # A line not yet ended when the time ran out is kept, to be logged whole.
        printf '%s' "$line" >>"$log"
        echo "$what: still running ($(took $((SECONDS - started))))" >&2
      else
        [[ -z $line ]] || printf '%s\n' "$line" >>"$log"
        break
      fi
    done
  }
  status=0
  if [[ -f $log.status ]]; then
    status=$(cat "$log.status")
    rm -f "$log.status"
  fi
  return "$status"
}

# writable_or_stop WHO TOP [BELOW]: stops with one line saying how to give TOP back when TOP itself,
# or BELOW or a file or directory up to two levels below it, cannot be written by this user. Root
# made it, nearly always (`sudo` in one's own clone), after which the tools name only a file they
# cannot open, not the cause or the cure.
writable_or_stop() {
  local who=$1 top=$2 below=${3:-} unwritable=
  [[ -e $top ]] || return 0
  unwritable=$(find "$top" -maxdepth 0 ! -writable -print 2>/dev/null) || unwritable=$top
  if [[ -z $unwritable && -n $below && -e $below ]]; then
    unwritable=$(find "$below" -maxdepth 2 ! -writable -print -quit 2>/dev/null) || unwritable=$below
  fi
  if [[ -n $unwritable ]]; then
    echo "$who: $unwritable is not writable by $(id -un) (made by root, perhaps with sudo?): run 'sudo chown -R $(id -un): $top' or 'sudo rm -rf $top', then this again" >&2
    exit 1
  fi
}
